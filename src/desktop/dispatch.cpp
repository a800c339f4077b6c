#include "desktop/dispatch.hpp"

#include <atomic>
#include <cstdint>
#include <exception>
#include <mutex>
#include <stdexcept>
#include <string>
#include <unordered_map>

#include "core/logging.hpp"

namespace tilvane::webview {

namespace {

// The closures waiting to run, by posting index. An entry leaves the table
// when its closure runs, so the table holds only what is still queued; the
// indices keep counting up.
struct DispatchTable {
  std::mutex mutex;
  std::unordered_map<std::int64_t, CallbackFunc> closures;
  std::int64_t lastIndex = 0;
};

DispatchTable& dispatchTable() {
  static DispatchTable* table = new DispatchTable;  // closures may still be queued at exit
  return *table;
}

std::atomic<std::uint64_t> drainsScheduled{0};

CallbackFunc takeClosure(std::int64_t index) {
  auto& table = dispatchTable();
  std::lock_guard lock(table.mutex);
  auto node = table.closures.extract(index);
  if (node.empty()) throw std::out_of_range("key not found: dispatch index " + std::to_string(index));
  return std::move(node.mapped());
}

}  // namespace

void initDispatch() { dispatchTable().closures.reserve(32); }

std::int64_t dispatch(Webview w, CallbackFunc fn) {
  auto& table = dispatchTable();
  std::int64_t index;
  {
    std::lock_guard lock(table.mutex);
    index = ++table.lastIndex;
    table.closures.emplace(index, std::move(fn));
  }

  auto* item = g_new(DispatchItem, 1);
  *item = {generalDispatchProc, w, reinterpret_cast<void*>(static_cast<std::intptr_t>(index))};

  // Push, length test and scheduling under the queue's lock, so that each
  // transition from empty to non-empty schedules exactly one drain.
  g_async_queue_lock(w->dispatch_queue);
  g_async_queue_push_unlocked(w->dispatch_queue, item);
  if (g_async_queue_length_unlocked(w->dispatch_queue) == 1) {
    ref(w);  // held by the drain until it has run
    drainsScheduled.fetch_add(1);
    gdk_threads_add_idle_full(G_PRIORITY_DEFAULT, webview_dispatch_wrapper, w, nullptr);
  }
  g_async_queue_unlock(w->dispatch_queue);
  return index;
}

std::int64_t lastPostingIndex() {
  auto& table = dispatchTable();
  std::lock_guard lock(table.mutex);
  return table.lastIndex;
}

std::uint64_t scheduledDrains() { return drainsScheduled.load(); }

}  // namespace tilvane::webview

using namespace tilvane::webview;

extern "C" {

gboolean webview_dispatch_wrapper(gpointer data) {
  auto w = static_cast<Webview>(data);
  while (auto* item = static_cast<DispatchItem*>(g_async_queue_try_pop(w->dispatch_queue))) {
    item->function(item->window, item->argument);
    g_free(item);
  }
  unref(w);
  return FALSE;
}

void generalDispatchProc(Webview, void* arg) {
  // Nothing may unwind through the GLib idle callback: a failing closure is
  // reported and the drain goes on with the next one.
  try {
    const CallbackFunc fn = takeClosure(static_cast<std::int64_t>(reinterpret_cast<std::intptr_t>(arg)));
    fn();
  } catch (const std::exception& e) {
    TILVANE_LOG(Error, e.what());
  } catch (...) {
    TILVANE_LOG(Error, "a closure posted to the window failed with an unknown error");
  }
}

}  // extern "C"
