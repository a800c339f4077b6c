// Cross-thread dispatch: any thread hands a closure to a window, and it runs
// later on the GUI thread, inside a GTK main iteration, in posting order.
#pragma once

#include <cstdint>
#include <functional>

#include "desktop/webview.hpp"

extern "C" {

// One item of a window's dispatch_queue.
struct DispatchItem {
  void (*function)(Webview w, void* arg);
  Webview window;
  void* argument;
};

// Idle callback: drains the window's queue, then removes itself.
gboolean webview_dispatch_wrapper(gpointer w);
// Runs the closure posted under the index carried in `arg`.
void generalDispatchProc(Webview w, void* arg);

}  // extern "C"

namespace tilvane::webview {

using CallbackFunc = std::function<void()>;

// Creates the table of posted closures.
void initDispatch();

// Posts `fn` to the live window `w`; callable from any thread, including the
// GUI thread. Never runs `fn` itself. Returns the posting index (1, 2, 3 ...
// over the life of the process, shared by all windows).
std::int64_t dispatch(Webview w, CallbackFunc fn);

// The index of the latest post of the process (0 before the first).
std::int64_t lastPostingIndex();

// Idle runs scheduled so far: one per transition of a queue from empty to
// non-empty.
std::uint64_t scheduledDrains();

}  // namespace tilvane::webview
