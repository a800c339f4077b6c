// Cross-thread dispatch: any thread hands a closure to a window, and it runs
// later on the GUI thread, inside a GTK main iteration, in posting order.
#pragma once

#include <cstdint>
#include <functional>

#include "desktop/webview.hpp"

extern "C" {

// Idle callback: drains the window's queue, then removes itself.
gboolean webview_dispatch_wrapper(gpointer w);

}  // extern "C"

namespace tilvane::webview {

using CallbackFunc = std::function<void()>;

// Posts `fn` to the live window `w`; callable from any thread, including the
// GUI thread. Never runs `fn` itself. Returns the post's number among w's
// posts (1, 2, 3 ...).
std::int64_t dispatch(Webview w, CallbackFunc fn);

// The number of w's latest post (0 before the first).
std::int64_t lastPosted(Webview w);

// Idle runs scheduled so far: one per transition of a queue from empty to
// non-empty.
std::uint64_t scheduledDrains();

// Frees a closure that the window's queue still holds when it goes.
void dropClosure(gpointer closure);

}  // namespace tilvane::webview
