// The window module: one GTK top-level window around a WebKit web view, the
// "external" script-message channel, script evaluation and the GUI loop.
// Everything here runs on the GUI thread, the thread that created the window;
// other threads reach a window only through dispatch (dispatch.hpp).
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "desktop/window.hpp"

extern "C" {

void generalExternalInvokeCallback(Webview w, const char* message);

// Answers every message: with the page calls of its request's reply, or with none.
gboolean external_message_received_cb(WebKitUserContentManager* manager, JSCValue* message,
                                      WebKitScriptMessageReply* reply, gpointer w);
void webview_load_changed_cb(WebKitWebView* web_view, WebKitLoadEvent event, gpointer w);
gboolean webview_context_menu_cb(WebKitWebView* web_view, WebKitContextMenu* menu, GdkEvent* event,
                                 WebKitHitTestResult* hit, gpointer w);
void webview_destroy_cb(GtkWidget* widget, gpointer w);
// The page's <input type=file>: a chooser that a stop can close.
gboolean webview_run_file_chooser_cb(WebKitWebView* web_view, WebKitFileChooserRequest* request, gpointer w);
// A click or key press in the page (navigation.hpp: one launch per user action).
gboolean webview_user_action_cb(GtkWidget* widget, GdkEvent* event, gpointer w);
void webview_eval_finished(GObject* web_view, GAsyncResult* result, gpointer evaluation);
// Idle callback: drains the window's queue of posted closures, then removes itself.
gboolean webview_dispatch_wrapper(gpointer w);
void webview_web_process_terminated_cb(WebKitWebView* web_view,
                                       WebKitWebProcessTerminationReason reason, gpointer w);

}  // extern "C"

namespace tilvane::webview {

using ExternalInvokeCb = std::function<void(Webview w, const std::string& message)>;
using CallbackFunc = std::function<void()>;

// Posts `fn` to the live window `w`; callable from any thread, including the
// GUI thread. Never runs `fn` itself: it runs later on the GUI thread, inside
// a GTK main iteration, after every closure posted to w before it. Returns
// the post's number among w's posts (1, 2, 3 ...).
std::int64_t dispatch(Webview w, CallbackFunc fn);

// The number of w's latest post (0 before the first).
std::int64_t lastPosted(Webview w);

// Idle runs scheduled so far: one per transition of a queue from empty to
// non-empty.
std::uint64_t scheduledDrains();

// The page loaded for an empty URL: an empty HTML5 document with <div id="app">.
extern const char* const defaultPage;

// Creates a window showing `url` (the default page when empty). Returns
// nullptr, creating nothing, when GTK cannot be initialised (no display).
// Throws std::out_of_range for a size outside 32 bits, before touching GTK.
Webview newWebView(const std::string& title, const std::string& url, std::int64_t width,
                   std::int64_t height, bool resizable, bool debug,
                   ExternalInvokeCb callback = nullptr);

// Iterates the GUI loop until the window's exit flag is set.
void run(Webview w);

// Evaluates `js` in the page once it has loaded and waits, iterating the main
// context, until this evaluation completes (an evaluation started inside the
// wait has its own). Does nothing for a window that was released or
// destroyed; a window destroyed or a web process lost during the wait ends it.
void evalScript(Webview w, const std::string& js);

// Starts evaluating `js` in the loaded page and returns at once: for scripts
// whose completion nobody needs. Waits for the first load like evalScript.
void evalScriptNoWait(Webview w, const std::string& js);

// The name of the script world in which the bridge to native code lives.
extern const char* const bridgeWorld;

void externalInvokeCB(Webview w, ExternalInvokeCb callback);

// Every message of w's page goes to `router` instead of the external-invoke
// callback; it says whether it handled the message. `data` is w's to free
// with `freeData` when w is let go of.
using MessageRouter = bool (*)(Webview w, const std::string& message);
void routeMessages(Webview w, MessageRouter router, void* data, void (*freeData)(void*));
// The `data` given to routeMessages, or nullptr.
void* routerData(Webview w);

// The owner lets go of the window: its signal handlers are disconnected and
// its table entries dropped at once; the record itself is freed when the last
// drain, loop or evaluation that still uses it is done. The GTK window stays.
void release(Webview w);

void ref(Webview w);
void unref(Webview w);

// Window records allocated and not yet freed (for tests of the lifetime).
std::size_t liveCount();

// Holds a reference for one scope.
class Ref {
 public:
  explicit Ref(Webview w) : w_(w) { ref(w_); }
  ~Ref() { unref(w_); }
  Ref(const Ref&) = delete;
  Ref& operator=(const Ref&) = delete;

 private:
  Webview w_;
};

// What a page message waits for: the settling of its postMessage promise in
// the bridge's world, which hands the page calls to the page (the bridge and
// creation scripts in webview.cpp). Answered once; one that is let go of
// unanswered answers with no calls. GUI thread only, like WebKit's reply.
class MessageReply {
 public:
  MessageReply() = default;
  explicit MessageReply(WebKitScriptMessageReply* reply);
  ~MessageReply() { settle(""); }
  MessageReply(MessageReply&& other) noexcept;
  MessageReply& operator=(MessageReply&& other) noexcept;
  MessageReply(const MessageReply&) = delete;
  MessageReply& operator=(const MessageReply&) = delete;

  explicit operator bool() const { return reply_ != nullptr; }
  // `calls`: the page calls, as the creation script's listener reads them.
  void answer(const std::string& calls) { settle(calls.c_str()); }

 private:
  void settle(const char* calls);

  WebKitScriptMessageReply* reply_ = nullptr;
};

// Answers `reply` with `calls` for w's page; w's next evaluation lets these
// calls run first.
void answerMessage(Webview w, MessageReply& reply, const std::string& calls);

// Takes the answer of the page message that w is handling now, if nobody
// has taken it yet.
MessageReply takeMessageReply(Webview w);

// `dialog` is open over w until it is destroyed; a release of w answers it
// with GTK_RESPONSE_CANCEL, as Escape would.
void trackDialog(Webview w, GtkWidget* dialog);

// One plain line on standard output, flushed (the script bridge's own lines).
void printLine(const std::string& line);

}  // namespace tilvane::webview
