/*
 * Hands a page call to its renderer at once, or holds it in a queue shared by both rooms until a
 * page is ready. One mutex covers all state and stays locked during delivery, so a renderer must
 * not call back into the queue from callFrontendJsEscaped.
 */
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
    // Calls can wait even though this room is ready: those made for the other room, or before this
    // one was wired, since wire does not drain.
    drainInto(room);
    deliver(room, functionName, argsString);
    return;
  }
  const auto limit = static_cast<std::size_t>(std::max<std::int64_t>(tilvaneSettings.maxQueuedCalls, 0));
  // A limit of zero or below drops the call unlogged, and keeps front() below off an empty queue.
  if (limit == 0) return;
  if (queued_.size() >= limit) {
    const Call& oldest = queued_.front();
    TILVANE_LOG(Warn, "no page is ready and " + std::to_string(limit) + " calls wait for one: dropping the oldest, " +
                          logPreview(frontendCallScript(oldest.functionName, oldest.argsString)));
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
