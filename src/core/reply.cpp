#include <cxxabi.h>

#include <mutex>
#include <stdexcept>
#include <utility>

#include "core/errorKinds.hpp"
#include "core/logging.hpp"
#include "tilvane/tilvane.hpp"

namespace tilvane {

const char* errorKindName(ErrorKind kind) { return errorKinds::row(kind).name.data(); }

struct Reply::State {
  State(std::string r, detail::ReplyReceiver rc) : request(std::move(r)), receiver(std::move(rc)) {}

  // `how` names the call for the warning about a second settle.
  bool settle(ReplyOutcome outcome, const char* how) {
    std::function<void(ReplyOutcome)> deliver;
    {
      std::lock_guard lock(mutex);
      if (!open) {
        TILVANE_LOG(Warn, "Request '" + request + "': its reply is already settled, this " + how +
                              " is ignored");
        return false;
      }
      open = false;
      // Moving the callback out lets it run after the lock is released, and what it captured is
      // freed once this settle returns.
      deliver = std::move(receiver.settled);
      receiver.progress = nullptr;
    }
    // Outside the lock: progress reported before has been delivered, and
    // none can follow.
    deliver(std::move(outcome));
    return true;
  }

  void progress(const Json& value) {
    // Under the lock, so that a settle on another thread cannot overtake it.
    std::lock_guard lock(mutex);
    // The callback runs with `mutex` held, so it must not settle this reply, report progress on it
    // or ask whether it is settled. Progress after settling is dropped silently.
    if (open && receiver.progress) receiver.progress(value);
  }

  bool isOpen() {
    std::lock_guard lock(mutex);
    return open;
  }

  void cancel() {
    std::function<void()> callback;
    {
      std::lock_guard lock(cancelMutex);
      if (cancelled) return;
      cancelled = true;
      callback = std::move(onCancel);
    }
    // Called unlocked, so the callback may itself ask cancelled() or settle the reply. A repeated
    // cancel returns earlier and never reaches this.
    if (callback) callback();
  }

  // Before cancellation a new callback replaces the previous one. After it, the callback runs at
  // once on the caller's thread, so a handler that registers late still learns of the cancel.
  void setOnCancel(std::function<void()> callback) {
    {
      std::lock_guard lock(cancelMutex);
      if (!cancelled) {
        onCancel = std::move(callback);
        return;
      }
    }
    if (callback) callback();
  }

  bool isCancelled() {
    std::lock_guard lock(cancelMutex);
    return cancelled;
  }

  const std::string request;

 private:
  std::mutex mutex;
  bool open = true;
  detail::ReplyReceiver receiver;

  std::mutex cancelMutex;
  bool cancelled = false;
  std::function<void()> onCancel;
};

// What the handler's side holds: when the last copy goes, an open request
// still gets its answer.
struct Reply::Handle {
  explicit Handle(std::shared_ptr<State> s) : state(std::move(s)) {}
  ~Handle() {
    // No other Reply copy is left to settle at this point; a remaining canceller can hold the
    // state but only signals through it.
    if (!state->isOpen()) return;
    ReplyOutcome outcome;
    outcome.kind = ErrorKind::internal;
    outcome.message = "Request '" + state->request +
                      "' was never answered: its handler let the reply go without settling it";
    TILVANE_LOG(Error, outcome.message);
    state->settle(std::move(outcome), "rejection");
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;

  std::shared_ptr<State> state;
};

Reply::Reply(std::string request, detail::ReplyReceiver receiver) {
  if (!receiver.settled) throw std::invalid_argument("a reply needs a receiver for its outcome");
  handle_ = std::make_shared<Handle>(std::make_shared<State>(std::move(request), std::move(receiver)));
}

bool Reply::resolve(std::string text) const {
  ReplyOutcome outcome;
  outcome.resolved = true;
  outcome.text = std::move(text);
  return handle_->state->settle(std::move(outcome), "resolve");
}

bool Reply::reject(ErrorKind kind, std::string message) const {
  ReplyOutcome outcome;
  outcome.kind = kind;
  outcome.message = std::move(message);
  return handle_->state->settle(std::move(outcome), "reject");
}

namespace {

// The kind a thrown error stands for, its message, and the error itself as
// one the renderers can answer (they answer std::exception kinds only).
void describe(std::exception_ptr error, ReplyOutcome& outcome) {
  outcome.kind = errorKinds::kindOf(error);
  try {
    std::rethrow_exception(error);
  } catch (abi::__forced_unwind&) {
    throw;
  } catch (const std::exception& e) {
    outcome.message = e.what();
  } catch (...) {
    outcome.message = "the request handler failed with an unknown error";
    error = std::make_exception_ptr(std::runtime_error(outcome.message));
  }
  outcome.exception = std::move(error);
}

}  // namespace

bool Reply::fail(std::exception_ptr error) const {
  // Rethrowing a null exception_ptr is undefined, so it never reaches describe().
  if (!error) return reject(ErrorKind::internal, "a request failed without an error");
  ReplyOutcome outcome;
  describe(std::move(error), outcome);
  return handle_->state->settle(std::move(outcome), "failure");
}

bool Reply::fail(ErrorKind kind, std::exception_ptr error) const {
  if (!error) return reject(kind, "a request failed without an error");
  ReplyOutcome outcome;
  describe(std::move(error), outcome);
  // Overrides the kind describe() chose; its message and exception stay.
  outcome.kind = kind;
  return handle_->state->settle(std::move(outcome), "failure");
}

void Reply::progress(const Json& value) const { handle_->state->progress(value); }

bool Reply::settled() const { return !handle_->state->isOpen(); }

bool Reply::cancelled() const { return handle_->state->isCancelled(); }

void Reply::onCancel(std::function<void()> callback) const {
  handle_->state->setOnCancel(std::move(callback));
}

std::function<void()> Reply::canceller() const {
  // Captures the state, not the handle: a canceller kept elsewhere does not delay the answer given
  // when the last Reply copy goes, and calling it later still finds a live state.
  return [state = handle_->state] { state->cancel(); };
}

const std::string& Reply::request() const { return handle_->state->request; }

Reply detail::newReply(std::string request, ReplyReceiver receiver) {
  return Reply(std::move(request), std::move(receiver));
}

std::function<void()> detail::canceller(const Reply& reply) { return reply.canceller(); }

}  // namespace tilvane
