// Calls into the page on their way to whichever renderer shows it. Neither
// Asio nor GTK: the renderers are reached through PageRoom.
#pragma once

#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <string>

namespace tilvane {

// What the call queue needs of a renderer: a way to hand it one call.
class PageRoom {
 public:
  virtual ~PageRoom() = default;
  virtual void callFrontendJsEscaped(const std::string& functionName, const std::string& argsString) = 0;
};

// One bounded queue in front of both renderers. A call made while the
// renderer of the current mode has no page waits here, and everything
// waiting goes, in order, to the first renderer whose page becomes ready,
// whatever mode was chosen when the call was made: a program may call
// before start, and start may pick the other mode than the flag said.
class CallQueue {
 public:
  enum Room { server, desktop };

  // The facade's renderers; a room left unwired keeps its calls queued.
  void wire(Room room, std::unique_ptr<PageRoom> renderer);

  // Delivers now, after whatever waits, when `room` has a page ready; else queues
  // (past maxQueuedCalls the oldest goes, with one WARN line per burst). From any thread.
  void call(Room room, const std::string& functionName, const std::string& argsString);

  // `room` has a page that can take calls (the window exists, the server's
  // first "/ws" page connected): it receives every waiting call first.
  // Call with no lock of that renderer held: delivery enters it.
  void pageReady(Room room);
  // `room` has no page any more (the window was let go of, the server loop
  // ended): later calls for it wait again.
  void pageGone(Room room);

  std::size_t waiting() const;

 private:
  struct Call {
    std::string functionName;
    std::string argsString;
  };
  // Under mutex_, which is held while delivering so that a call made during
  // a drain cannot overtake the calls drained.
  void drainInto(Room room);
  void deliver(Room room, const std::string& functionName, const std::string& argsString);

  mutable std::mutex mutex_;
  std::unique_ptr<PageRoom> rooms_[2];
  bool ready_[2] = {false, false};
  std::deque<Call> queued_;
  // Calls dropped past the bound since a page last took the queue.
  std::size_t dropped_ = 0;
};

}  // namespace tilvane
