// The core object: what the rooms share. The facade builds the process's one
// Core at start-up and hands each room a reference to it, or to the narrow
// interface the room needs (windowHost.hpp for the window module). Nothing
// in a room reaches it in any other way. Neither Asio nor GTK.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/callQueue.hpp"
#include "core/dispatch.hpp"
#include "core/logging.hpp"
#include "core/pageContent.hpp"
#include "core/requestLogger.hpp"
#include "core/requestRegistry.hpp"
#include "core/sharedTypes.hpp"
#include "core/storage.hpp"
#include "core/windowHost.hpp"
#include "tilvane/tilvane.hpp"

namespace tilvane {

// The renderers, known here by name only: core sees neither Asio nor GTK.
namespace server {
class ServerRoom;
struct HttpRenderer;
}  // namespace server
namespace desktop {
class DesktopRoom;
struct WebviewRenderer;
}  // namespace desktop

// The loop check: set from any thread (an application's or a test's) while a
// loop on another thread calls it between passes.
class LoopCheck {
 public:
  LoopCheck& operator=(std::function<void()> check) {
    auto held = check ? std::make_shared<const std::function<void()>>(std::move(check)) : nullptr;
    std::lock_guard lock(mutex_);
    check_ = std::move(held);
    return *this;
  }
  explicit operator bool() const { return current() != nullptr; }
  // Runs outside the lock: the check may set a new one.
  void operator()() const {
    if (const auto check = current()) (*check)();
  }

 private:
  std::shared_ptr<const std::function<void()>> current() const {
    std::lock_guard lock(mutex_);
    return check_;
  }
  mutable std::mutex mutex_;
  std::shared_ptr<const std::function<void()>> check_;
};

// Whether the running loop goes on. Apart from the settings' `run`, which is
// the default of the start functions' own `run` argument: ending a loop does
// not change what the next start does.
class LoopState {
 public:
  // A loop is entered: it goes on until end().
  void begin() { going_.store(true, std::memory_order_release); }
  // From any thread: the running loop ends at its next check.
  void end() { going_.store(false, std::memory_order_release); }
  bool going() const { return going_.load(std::memory_order_acquire); }

 private:
  std::atomic<bool> going_{false};
};

// What start-up has prepared and whether a loop runs, for the facade: run()
// needs a prepared mode, and one loop runs at a time.
struct StartState {
  std::atomic<bool> prepared{false};
  std::atomic<bool> running{false};
  // useHttpServer still holds the default that /.dockerenv chose.
  std::atomic<bool> modeByDefault{true};
};

// The pool runInWorker uses when given none: created on first use, from
// any thread, with the settings of that moment.
class DefaultWorkerPool {
 public:
  explicit DefaultWorkerPool(const TilvaneSettings& settings) : settings_(settings) {}
  std::shared_ptr<WorkerPool> get();

 private:
  const TilvaneSettings& settings_;
  std::once_flag created_;
  std::shared_ptr<WorkerPool> pool_;
};

class Core {
 public:
  // `settings` is the process's settings value, which the application keeps
  // writing: rooms read it where they need it, at the moment they need it.
  explicit Core(TilvaneSettings& settings);
  Core(const Core&) = delete;
  Core& operator=(const Core&) = delete;

  TilvaneSettings& settings;
  // The log filter and the handlers ordinary records go to.
  logging::Handlers log;
  RequestRegistry registry{32};
  RequestLog requestLog;
  const Dispatcher dispatch{registry, requestLog, settings};
  Storage storage;
  // Calls into the page, in front of both renderers (wired by the facade).
  CallQueue calls;
  // What server mode serves and desktop mode shows.
  PageContent page;
  std::string staticDir;
  std::vector<HeaderPair> responseHttpHeader{{"Access-Control-Allow-Origin", "127.0.0.1"}};
  LoopState loop;
  StartState startState;
  // Run between two passes of a running loop (see setLoopCheck).
  LoopCheck loopCheck;
  DefaultWorkerPool defaultPool{settings};
  std::atomic<CustomJsEval> customJsEval{nullptr};

  // The interface the window module gets (see windowHost.hpp).
  WindowHost& windowHost() { return *windowHost_; }

  // The rooms as the facade drives them (set once, at start-up).
  std::shared_ptr<server::ServerRoom> serverRoom;
  std::shared_ptr<desktop::DesktopRoom> desktopRoom;
  // Non-owning: each renderer as its own room reaches it, published by the
  // room that owns it when that room creates it.
  std::atomic<server::HttpRenderer*> httpRenderer{nullptr};
  std::atomic<desktop::WebviewRenderer*> webviewRenderer{nullptr};

 private:
  std::unique_ptr<WindowHost> windowHost_;
};

// A T whose destructor never runs, constant-initialised (so usable from any
// static initialiser).
template <class T>
union NeverDestroyed {
  constexpr NeverDestroyed() : value() {}
  ~NeverDestroyed() {}
  T value;
};

}  // namespace tilvane
