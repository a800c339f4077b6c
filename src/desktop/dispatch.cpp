#include "desktop/dispatch.hpp"

#include <atomic>
#include <cstdint>
#include <exception>
#include <memory>

#include "core/logging.hpp"
#include "tilvane/tilvane.hpp"

namespace tilvane::webview {

namespace {

std::atomic<std::uint64_t> drainsScheduled{0};

// Nothing may unwind through the GLib idle callback: a failing closure is
// reported and the drain goes on with the next one.
void runClosure(const CallbackFunc& fn) {
  try {
    fn();
  } catch (const std::exception& e) {
    TILVANE_LOG(Error, logPreview(e.what()));
  } catch (...) {
    TILVANE_LOG(Error, "a closure posted to the window failed with an unknown error");
  }
}

}  // namespace

std::int64_t dispatch(Webview w, CallbackFunc fn) {
  auto* closure = new CallbackFunc(std::move(fn));
  // Number, push, length test and scheduling under the queue's lock, so that
  // numbers follow the queue's order and each transition from empty to
  // non-empty schedules exactly one drain.
  g_async_queue_lock(w->dispatch_queue);
  const std::int64_t number = ++w->posted;
  g_async_queue_push_unlocked(w->dispatch_queue, closure);
  if (g_async_queue_length_unlocked(w->dispatch_queue) == 1) {
    ref(w);  // held by the drain until it has run
    drainsScheduled.fetch_add(1);
    gdk_threads_add_idle_full(G_PRIORITY_DEFAULT, webview_dispatch_wrapper, w, nullptr);
  }
  g_async_queue_unlock(w->dispatch_queue);
  return number;
}

std::int64_t lastPosted(Webview w) {
  g_async_queue_lock(w->dispatch_queue);
  const std::int64_t number = w->posted;
  g_async_queue_unlock(w->dispatch_queue);
  return number;
}

std::uint64_t scheduledDrains() { return drainsScheduled.load(); }

void dropClosure(gpointer closure) { delete static_cast<CallbackFunc*>(closure); }

}  // namespace tilvane::webview

using namespace tilvane::webview;

extern "C" gboolean webview_dispatch_wrapper(gpointer data) {
  auto w = static_cast<Webview>(data);
  while (auto* closure = static_cast<CallbackFunc*>(g_async_queue_try_pop(w->dispatch_queue))) {
    const std::unique_ptr<CallbackFunc> owned(closure);
    runClosure(*owned);
  }
  unref(w);
  return FALSE;
}
