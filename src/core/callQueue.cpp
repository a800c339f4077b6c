#include "core/callQueue.hpp"

#include <algorithm>
#include <cstdint>

#include "core/json.hpp"
#include "core/logging.hpp"
#include "tilvane/tilvane.hpp"

namespace tilvane {

void CallQueue::wire(Room room, std::unique_ptr<PageRoom> renderer) {
  std::lock_guard lock(mutex_);
  rooms_[room] = std::move(renderer);
}

void CallQueue::call(Room room, const std::string& functionName, const std::string& argsString) {
  std::lock_guard lock(mutex_);
  if (ready_[room] && rooms_[room]) {
    drainInto(room);
    deliver(room, functionName, argsString);
    return;
  }
  const auto limit = static_cast<std::size_t>(std::max<std::int64_t>(tilvaneSettings.maxQueuedCalls, 0));
  if (limit == 0) return;
  if (queued_.size() >= limit) {
    // Once per burst: a program that pushes while no page is open would
    // otherwise log every call; the count comes when a page takes the rest.
    if (dropped_++ == 0) {
      const Call& oldest = queued_.front();
      TILVANE_LOG(Warn, "no page is ready and " + std::to_string(limit) +
                            " calls wait for one: dropping the oldest, " +
                            logPreview(frontendCallScript(oldest.functionName, oldest.argsString)) +
                            " (further drops until a page is ready are not logged)");
    }
    queued_.pop_front();
  }
  queued_.push_back({functionName, argsString});
}

void CallQueue::pageReady(Room room) {
  std::lock_guard lock(mutex_);
  ready_[room] = true;
  if (rooms_[room]) drainInto(room);
}

void CallQueue::pageGone(Room room) {
  std::lock_guard lock(mutex_);
  ready_[room] = false;
}

std::size_t CallQueue::waiting() const {
  std::lock_guard lock(mutex_);
  return queued_.size();
}

void CallQueue::drainInto(Room room) {
  if (dropped_ > 0) {
    TILVANE_LOG(Info, "a page is ready: it receives the " + std::to_string(queued_.size()) +
                          " latest calls made while none was; " + std::to_string(dropped_) +
                          " older ones were dropped");
    dropped_ = 0;
  }
  while (!queued_.empty()) {
    const Call next = std::move(queued_.front());
    queued_.pop_front();
    deliver(room, next.functionName, next.argsString);
  }
}

void CallQueue::deliver(Room room, const std::string& functionName, const std::string& argsString) {
  rooms_[room]->callFrontendJsEscaped(functionName, argsString);
}

}  // namespace tilvane
