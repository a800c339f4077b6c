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

extern "C" {

// The window record: a plain zero-filled block, never moved; its address is
// the window's identity in every table of the module.
struct WebviewObj {
  const char* url;    // borrowed, only while newWebView runs
  const char* title;  // borrowed, only while newWebView runs
  int32_t width;
  int32_t height;
  int32_t resizable;
  int32_t debug;
  void (*invoke_cb)(WebviewObj* w, const char* message);
  GtkWindow* window;
  GtkScrolledWindow* scrolled_window;
  WebKitWebView* web_view;
  GAsyncQueue* dispatch_queue;
  int32_t page_loaded;
  int32_t eval_pending;  // evaluations started by evalScript and not completed yet
  int32_t exit_requested;
  int32_t min_width;
  int32_t min_height;
  int32_t max_width;
  int32_t max_height;

  // Lifetime. The owner holds one reference; so does every scheduled drain,
  // every running loop, every evaluation in flight and every signal emission
  // being handled. The last one to let go frees the record, always on the
  // GUI thread.
  gint ref_count;
  int32_t released;   // the owner has let go: signals disconnected, no more evaluation
  int32_t destroyed;  // GTK has destroyed the window (the user closed it)
  // Our own references, so that the handlers can still be disconnected when
  // GTK has destroyed the widgets.
  WebKitUserContentManager* content_manager;
  gulong message_handler;
  gulong load_handler;
  gulong context_menu_handler;
  gulong destroy_handler;
  gulong policy_handler;
  gulong create_handler;
  gulong terminated_handler;

  // The app's page: the URI the window was opened on (owned). Only documents
  // of this page reach native code (navigation.hpp says which they are).
  char* app_uri;
  char* accepted_uri;  // the last URI found to be the app's, so that a burst checks it once
  // Counts the documents of the top frame: a reply belongs to the document
  // that sent the request, never to one that replaced it.
  guint page_generation;
  // Web processes lost so far; a change ends every evaluation wait.
  guint processes_lost;
  guint restarts_in_a_row;
  gint64 loaded_at;  // monotonic time of the last finished load, microseconds
};

typedef WebviewObj* Webview;

void generalExternalInvokeCallback(Webview w, const char* message);

void external_message_received_cb(WebKitUserContentManager* manager, WebKitJavascriptResult* result,
                                  gpointer w);
void webview_load_changed_cb(WebKitWebView* web_view, WebKitLoadEvent event, gpointer w);
gboolean webview_context_menu_cb(WebKitWebView* web_view, WebKitContextMenu* menu, GdkEvent* event,
                                 WebKitHitTestResult* hit, gpointer w);
void webview_destroy_cb(GtkWidget* widget, gpointer w);
void webview_eval_finished(GObject* web_view, GAsyncResult* result, gpointer evaluation);
void webview_web_process_terminated_cb(WebKitWebView* web_view,
                                       WebKitWebProcessTerminationReason reason, gpointer w);

}  // extern "C"

namespace tilvane::webview {

using ExternalInvokeCb = std::function<void(Webview w, const std::string& message)>;

// The page loaded for an empty URL: an empty HTML5 document with <div id="app">.
extern const char* const defaultPage;

// Creates the module's table of external-invoke callbacks.
void initModule();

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

// One plain line on standard output, flushed (the script bridge's own lines).
void printLine(const std::string& line);

}  // namespace tilvane::webview
