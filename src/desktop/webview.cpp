#include "desktop/webview.hpp"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <exception>
#include <limits>
#include <memory>
#include <stdexcept>
#include <unordered_map>
#include <utility>

#include "core/logging.hpp"
#include "desktop/glibPtr.hpp"
#include "desktop/navigation.hpp"
#include "tilvane/tilvane.hpp"

namespace tilvane::webview {

const char* const bridgeWorld = "tilvane-bridge";

const char* const defaultPage =
    "data:text/html,%3C%21DOCTYPE%20html%3E%0A%3Chtml%20lang=%22en%22%3E%0A%3Chead%3E%3Cmeta%"
    "20charset=%22utf-8%22%3E%3Cmeta%20http-equiv=%22IE=edge%22%20content=%22IE=edge%22%3E%3C%"
    "2Fhead%3E%0A%3Cbody%3E%3Cdiv%20id=%22app%22%3E%3C%2Fdiv%3E%3Cscript%20type=%22text%"
    "2Fjavascript%22%3E%3C%2Fscript%3E%3C%2Fbody%3E%0A%3C%2Fhtml%3E";

namespace {

// Frees a closure that the window's queue still holds when it goes.
void dropClosure(gpointer closure) { delete static_cast<CallbackFunc*>(closure); }

// How the page reaches native code, and why only the app's own page does.
// WebKit delivers script messages from every frame and every document and
// says nothing about the sender, so the handler is registered only in a
// script world of our own, which no page script of any frame can enter.
// One script in that world, injected into the top frame only, forwards the
// DOM events that window.external.invoke raises on its own document; the
// document of a frame is a different one, and a frame of another origin
// cannot reach ours. That closes the frames. Documents that replace the
// app's page in the top frame are closed twice: navigations away are refused
// (navigation.cpp), and every message is checked against the URI the web view
// shows when it arrives, because no allow list of URI patterns can name the
// data URL that an inlined app is shown from. A per-window key would add
// nothing: no page script could ever see the handler it would guard.
//
// The answer to a request travels back by the message's own promise, not as
// a script of its own: WebKit then neither sends nor compiles
// a fresh script per reply. The bridge hands that value to the page's
// document with another DOM event, and the listener that the creation script
// added makes exactly the page calls a reply script would make, each guarded
// like those. Page script could send itself such events, but it can call its
// own window.ui functions anyway; a frame's document never sees them.
const char* const creationScript =
    "window.external={invoke:function(x){"
    "document.dispatchEvent(new CustomEvent('tilvane:invoke',{detail:String(x)}));}};"
    "document.addEventListener('tilvane:reply',function(e){var calls;"
    "try{calls=JSON.parse(e.detail);}catch(x){return;}"
    "for(var i=0;i<calls.length;++i){var c=calls[i];try{var ui=window.ui;"
    "if(c[0]===0)ui.applyResponse(c[1],c[2]);"
    "else if(c[0]===1)ui.rejectDetail&&ui.rejectDetail(c[1],c[2]);"
    "else ui.rejectResponse(c[1]);}catch(x){}}});";

// The answer comes as the promise's rejection: WebKit hands an error message
// over as plain text, while a returned value goes through its conversion of
// JavaScript values, which costs the window more than twice as much per
// reply. Only our own answers begin with "[" (a list of calls); a rejection
// of WebKit's own says nothing to the page.
const char* const bridgeScript =
    "(function(){var h=window.webkit.messageHandlers.external;"
    "document.addEventListener('tilvane:invoke',function(e){"
    "h.postMessage(String(e.detail)).then(null,function(x){var r=x&&x.message;"
    "if(typeof r==='string'&&r.charAt(0)==='[')document.dispatchEvent(new CustomEvent('tilvane:reply',{detail:r}));});"
    "});})();";

std::atomic<std::size_t> liveRecords{0};

std::int32_t checkedSize(std::int64_t value, const char* what) {
  if (value < std::numeric_limits<std::int32_t>::min() ||
      value > std::numeric_limits<std::int32_t>::max())
    throw std::out_of_range(std::string(what) + " out of range: " + std::to_string(value));
  return static_cast<std::int32_t>(value);
}

// Present at the start of every document of the top frame: a script
// evaluated once would reach only the first one.
void addTopFrameScript(WebKitUserContentManager* manager, const char* source, const char* world) {
  constexpr auto frames = WEBKIT_USER_CONTENT_INJECT_TOP_FRAME;
  constexpr auto when = WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START;
  WebKitUserScript* script =
      world ? webkit_user_script_new_for_world(source, frames, when, world, nullptr, nullptr)
            : webkit_user_script_new(source, frames, when, nullptr, nullptr);
  webkit_user_content_manager_add_script(manager, script);
  webkit_user_script_unref(script);
}

// WebKit's web-process sandbox needs bubblewrap, which cannot make its
// namespaces everywhere (some containers). Try what it will do first: a web
// process that cannot start would leave the window empty.
bool sandboxCanStart(std::string& why) {
  gchar* bwrap = g_find_program_in_path("bwrap");
  if (!bwrap) {
    why = "bubblewrap (bwrap) is not installed";
    return false;
  }
  const char* argv[] = {bwrap, "--ro-bind", "/", "/", "--dev", "/dev", "--proc", "/proc",
                        "--unshare-all", "--die-with-parent", "--", "true", nullptr};
  gchar* err = nullptr;
  gint status = 0;
  GError* error = nullptr;
  const bool spawned = g_spawn_sync(nullptr, const_cast<gchar**>(argv), nullptr,
                                    static_cast<GSpawnFlags>(G_SPAWN_SEARCH_PATH | G_SPAWN_STDOUT_TO_DEV_NULL),
                                    nullptr, nullptr, nullptr, &err, &status, &error);
  g_free(bwrap);
  const GCharPtr errText(err);
  if (!spawned) {
    const GErrorPtr owned(error);
    why = std::string("bubblewrap cannot run: ") + error->message;
    return false;
  }
  if (!g_spawn_check_wait_status(status, nullptr)) {
    std::string detail = errText ? errText.get() : "";
    while (!detail.empty() && std::isspace(static_cast<unsigned char>(detail.back()))) detail.pop_back();
    why = "bubblewrap failed" + (detail.empty() ? std::string() : ": " + detail);
    return false;
  }
  return true;
}

// Once per process, before the first web process starts.
void enableSandbox() {
  static bool decided = false;
  if (std::exchange(decided, true)) return;
  std::string why;
  if (sandboxCanStart(why))
    webkit_web_context_set_sandbox_enabled(webkit_web_context_get_default(), TRUE);
  else
    TILVANE_LOG(Warn, "the page runs without WebKit's web process sandbox: " + why);
}

void applyDebugSettings(WebKitWebView* view) {
  WebKitSettings* settings = webkit_web_view_get_settings(view);
  webkit_settings_set_enable_write_console_messages_to_stdout(settings, TRUE);
  webkit_settings_set_enable_developer_extras(settings, TRUE);
  webkit_settings_set_hardware_acceleration_policy(settings,
                                                   WEBKIT_HARDWARE_ACCELERATION_POLICY_ALWAYS);
}

void buildWidgets(Webview w, const std::string& url) {
  w->window = GTK_WINDOW(g_object_ref(gtk_window_new(GTK_WINDOW_TOPLEVEL)));
  w->min_width = w->min_height = w->max_width = w->max_height = -1;
  gtk_window_set_title(w->window, w->title);
  if (w->resizable)
    gtk_window_set_default_size(w->window, w->width, w->height);
  else
    gtk_widget_set_size_request(GTK_WIDGET(w->window), w->width, w->height);
  gtk_window_set_resizable(w->window, w->resizable);
  gtk_window_set_position(w->window, GTK_WIN_POS_CENTER);

  w->scrolled_window = GTK_SCROLLED_WINDOW(g_object_ref_sink(gtk_scrolled_window_new(nullptr, nullptr)));
  gtk_container_add(GTK_CONTAINER(w->window), GTK_WIDGET(w->scrolled_window));

  w->content_manager = webkit_user_content_manager_new();
  webkit_user_content_manager_register_script_message_handler_with_reply(w->content_manager, "external",
                                                                          bridgeWorld);
  w->message_handler = g_signal_connect(w->content_manager, "script-message-with-reply-received::external",
                                        G_CALLBACK(external_message_received_cb), w);
  addTopFrameScript(w->content_manager, bridgeScript, bridgeWorld);
  addTopFrameScript(w->content_manager, creationScript, nullptr);
  webkit_user_content_manager_register_script_message_handler_in_world(w->content_manager, frameGuardHandler,
                                                                       frameGuardWorld);
  w->frame_handler =
      g_signal_connect(w->content_manager, (std::string("script-message-received::") + frameGuardHandler).c_str(),
                       G_CALLBACK(webview_frame_refused_cb), w);
  WebKitUserScript* guard =
      webkit_user_script_new_for_world(frameGuardScript, WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES,
                                       WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, frameGuardWorld, nullptr, nullptr);
  webkit_user_content_manager_add_script(w->content_manager, guard);
  webkit_user_script_unref(guard);

  w->web_view = WEBKIT_WEB_VIEW(
      g_object_ref_sink(webkit_web_view_new_with_user_content_manager(w->content_manager)));
  std::string folder;
  w->app_uri = g_strdup(url.empty() ? defaultPage : appUriFor(url, folder).c_str());
  if (!folder.empty()) serveAppFolder(w->web_view, folder);
  w->policy_handler =
      g_signal_connect(w->web_view, "decide-policy", G_CALLBACK(webview_decide_policy_cb), w);
  w->create_handler = g_signal_connect(w->web_view, "create", G_CALLBACK(webview_create_cb), w);
  w->terminated_handler = g_signal_connect(w->web_view, "web-process-terminated",
                                           G_CALLBACK(webview_web_process_terminated_cb), w);
  w->chooser_handler =
      g_signal_connect(w->web_view, "run-file-chooser", G_CALLBACK(webview_run_file_chooser_cb), w);
  w->press_handler = g_signal_connect(w->web_view, "button-press-event", G_CALLBACK(webview_user_action_cb), w);
  w->key_handler = g_signal_connect(w->web_view, "key-press-event", G_CALLBACK(webview_user_action_cb), w);
  expectLoad(w->web_view, w->app_uri);
  webkit_web_view_load_uri(w->web_view, w->app_uri);
  w->load_handler =
      g_signal_connect(w->web_view, "load-changed", G_CALLBACK(webview_load_changed_cb), w);
  gtk_container_add(GTK_CONTAINER(w->scrolled_window), GTK_WIDGET(w->web_view));

  if (w->debug)
    applyDebugSettings(w->web_view);
  else
    w->context_menu_handler =
        g_signal_connect(w->web_view, "context-menu", G_CALLBACK(webview_context_menu_cb), w);

  gtk_widget_show_all(GTK_WIDGET(w->window));
  w->destroy_handler =
      g_signal_connect(w->window, "destroy", G_CALLBACK(webview_destroy_cb), w);
}

void untrackDialog(GtkWidget* dialog, gpointer data) { g_ptr_array_remove(static_cast<Webview>(data)->dialogs, dialog); }

// Answered in the order they opened; each answer may close the loop of one
// that a handler runs and destroy it.
void closeDialogs(Webview w) {
  while (w->dialogs->len) {
    auto* dialog = static_cast<GtkWidget*>(g_ptr_array_index(w->dialogs, 0));
    g_ptr_array_remove_index(w->dialogs, 0);
    g_signal_handlers_disconnect_by_func(dialog, reinterpret_cast<gpointer>(untrackDialog), w);
    gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_CANCEL);
  }
}

// The page's choice goes to WebKit; the dialog goes with its answer.
void fileChooserAnswered(GtkDialog* dialog, gint response, gpointer data) {
  auto* request = static_cast<WebKitFileChooserRequest*>(data);
  if (response == GTK_RESPONSE_ACCEPT) {
    GSList* files = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(dialog));
    GPtrArray* names = g_ptr_array_new();
    for (GSList* f = files; f; f = f->next) g_ptr_array_add(names, f->data);
    g_ptr_array_add(names, nullptr);
    webkit_file_chooser_request_select_files(request, reinterpret_cast<const gchar* const*>(names->pdata));
    g_ptr_array_free(names, TRUE);
    g_slist_free_full(files, g_free);
  } else {
    webkit_file_chooser_request_cancel(request);
  }
  g_object_unref(request);
  gtk_widget_destroy(GTK_WIDGET(dialog));
}

void disconnect(gpointer instance, gulong& handler) {
  if (handler && g_signal_handler_is_connected(instance, handler))
    g_signal_handler_disconnect(instance, handler);
  handler = 0;
}

void freeRecord(Webview w) {
  g_object_unref(w->content_manager);
  g_object_unref(w->web_view);
  g_object_unref(w->scrolled_window);
  g_object_unref(w->window);
  g_async_queue_unref(w->dispatch_queue);
  g_ptr_array_unref(w->before_load);
  g_ptr_array_unref(w->dialogs);
  g_free(w->app_uri);
  g_free(w->accepted_uri);
  delete w->invoke_callback;
  g_free(w);
  liveRecords.fetch_sub(1);
}

}  // namespace

Webview newWebView(const std::string& title, const std::string& url, std::int64_t width,
                   std::int64_t height, bool resizable, bool debug, ExternalInvokeCb callback) {
  const std::int32_t w32 = checkedSize(width, "width");
  const std::int32_t h32 = checkedSize(height, "height");
  if (!gtk_init_check(nullptr, nullptr)) return nullptr;
  enableSandbox();

  Webview w = g_new0(WebviewObj, 1);
  liveRecords.fetch_add(1);
  w->ref_count = 1;
  w->title = title.c_str();
  w->url = url.c_str();
  w->width = w32;
  w->height = h32;
  w->resizable = resizable ? 1 : 0;
  w->debug = debug ? 1 : 0;
  w->invoke_cb = generalExternalInvokeCallback;
  if (callback) w->invoke_callback = new ExternalInvokeCb(std::move(callback));

  w->page_loaded = 0;
  w->exit_requested = 0;
  w->dispatch_queue = g_async_queue_new_full(dropClosure);
  w->before_load = g_ptr_array_new_with_free_func(g_free);
  w->dialogs = g_ptr_array_new();
  buildWidgets(w, url);
  // The caller's strings are not kept past this call.
  w->title = nullptr;
  w->url = nullptr;
  return w;
}

void run(Webview w) {
  Ref hold(w);
  do {
    gtk_main_iteration_do(TRUE);
  } while (!w->exit_requested);
}

namespace {

// One evaluation's completion: shared by its waiter and its completion
// callback, which may come after the waiter has given up.
struct Evaluation {
  Webview w;
  std::shared_ptr<bool> done;
};

// Reports whether the window can still evaluate.
bool waitForFirstLoad(Webview w) {
  // A window let go of while we wait stops loading for us: do not wait for it.
  while (!w->page_loaded && !w->released && !w->destroyed) g_main_context_iteration(nullptr, TRUE);
  return !w->released && !w->destroyed;
}

// A message's answer reaches the page as a promise reaction, which WebKit's
// web process runs in a later turn of its loop: an evaluation sent after the
// answer would overtake it. Every script run ends with a microtask
// checkpoint, so an empty one sent first lets the answers' page calls run
// before the evaluation, in the order in which they were sent.
void flushAnswers(Webview w) {
  if (!std::exchange(w->answers_unflushed, 0)) return;
  webkit_web_view_evaluate_javascript(w->web_view, ";", 1, nullptr, nullptr, nullptr, nullptr, nullptr);
}

void evaluate(Webview w, const std::string& js, GAsyncReadyCallback done, gpointer data) {
  flushAnswers(w);
  webkit_web_view_evaluate_javascript(w->web_view, js.data(), static_cast<gssize>(js.size()), nullptr, nullptr,
                                      nullptr, done, data);
}

}  // namespace

void answerMessage(Webview w, MessageReply& reply, const std::string& calls) {
  if (!reply) return;
  reply.answer(calls);
  w->answers_unflushed = 1;
}

void evalScript(Webview w, const std::string& js) {
  if (w->released || w->destroyed) return;
  Ref hold(w);
  if (!waitForFirstLoad(w)) return;

  auto done = std::make_shared<bool>(false);
  ++w->eval_pending;
  ref(w);  // held by the evaluation until its completion callback
  evaluate(w, js, webview_eval_finished, new Evaluation{w, done});
  const guint lost = w->processes_lost;
  while (!*done && !w->destroyed && w->processes_lost == lost) g_main_context_iteration(nullptr, TRUE);
}

void evalScriptNoWait(Webview w, const std::string& js) {
  if (w->released || w->destroyed) return;
  // Waiting here by iterating the loop would let later posts run inside the
  // wait and reach the page first.
  if (!w->page_loaded) {
    g_ptr_array_add(w->before_load, g_strndup(js.data(), js.size()));
    return;
  }
  evaluate(w, js, nullptr, nullptr);
}

void externalInvokeCB(Webview w, ExternalInvokeCb callback) {
  delete std::exchange(w->invoke_callback, callback ? new ExternalInvokeCb(std::move(callback)) : nullptr);
}

void routeMessages(Webview w, MessageRouter router, void* data, void (*freeData)(void*)) {
  if (w->router_data && w->router_data != data && w->free_router_data) w->free_router_data(w->router_data);
  w->router = router;
  w->router_data = data;
  w->free_router_data = freeData;
}

void* routerData(Webview w) { return w->router_data; }

void release(Webview w) {
  if (w->released) return;
  w->released = 1;
  disconnect(w->content_manager, w->message_handler);
  disconnect(w->web_view, w->load_handler);
  disconnect(w->web_view, w->context_menu_handler);
  disconnect(w->window, w->destroy_handler);
  disconnect(w->web_view, w->policy_handler);
  disconnect(w->web_view, w->create_handler);
  disconnect(w->web_view, w->terminated_handler);
  disconnect(w->content_manager, w->frame_handler);
  disconnect(w->web_view, w->press_handler);
  disconnect(w->web_view, w->key_handler);
  disconnect(w->web_view, w->chooser_handler);
  closeDialogs(w);
  // What routes the page's messages goes with the window's page.
  if (w->free_router_data) w->free_router_data(std::exchange(w->router_data, nullptr));
  w->router = nullptr;
  unref(w);
}

void ref(Webview w) { g_atomic_int_inc(&w->ref_count); }

void unref(Webview w) {
  if (g_atomic_int_dec_and_test(&w->ref_count)) freeRecord(w);
}

std::size_t liveCount() { return liveRecords.load(); }

namespace {

const char* const stoppedPage =
    "<!DOCTYPE html><html lang=\"en\"><head><meta charset=\"utf-8\"><title>The page stopped</title>"
    "</head><body><h1>The page stopped working</h1><p>Its web process ended several times in a row. "
    "Close this window and start the application again.</p></body></html>";

// A page that lived this long after loading did not die of loading.
constexpr gint64 settledMicroseconds = 5 * G_USEC_PER_SEC;

const char* lossReason(WebKitWebProcessTerminationReason reason) {
  switch (reason) {
    case WEBKIT_WEB_PROCESS_CRASHED:
      return "crashed";
    case WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT:
      return "exceeded its memory limit";
    case WEBKIT_WEB_PROCESS_TERMINATED_BY_API:
      return "was terminated";
  }
  return "ended";
}

}  // namespace

// The page and everything it held are gone: its replies must not reach the
// page that replaces it, and nothing waits for its evaluations any more.
static void pageProcessLost(Webview w, WebKitWebProcessTerminationReason reason) {
  ++w->processes_lost;
  ++w->page_generation;
  if (w->loaded_at && g_get_monotonic_time() - w->loaded_at > settledMicroseconds)
    w->restarts_in_a_row = 0;
  const std::string what = "the web process of " + logPreview(w->app_uri) + " " + lossReason(reason) +
                           "; requests still pending in that page are dropped";
  if (w->restarts_in_a_row < static_cast<guint>(std::max<std::int64_t>(tilvaneSettings.webProcessRestarts, 0))) {
    ++w->restarts_in_a_row;
    TILVANE_LOG(Error, what + ", loading the page again (" + std::to_string(w->restarts_in_a_row) + " of " +
                           std::to_string(tilvaneSettings.webProcessRestarts) + " in a row)");
    expectLoad(w->web_view, w->app_uri);
    webkit_web_view_load_uri(w->web_view, w->app_uri);
  } else {
    TILVANE_LOG(Error, what + "; it ended too often in a row, the window shows an error page");
    expectLoad(w->web_view, "about:blank");
    webkit_web_view_load_html(w->web_view, stoppedPage, nullptr);
  }
}

static bool fromOwnPage(Webview w) {
  const char* uri = webkit_web_view_get_uri(w->web_view);
  if (uri && w->accepted_uri && std::strcmp(uri, w->accepted_uri) == 0) return true;
  if (uri && isOwnPage(w->app_uri, uri)) {
    g_free(std::exchange(w->accepted_uri, g_strdup(uri)));
    return true;
  }
  TILVANE_LOG(Warn, "dropped a message to native code from " + (uri ? logPreview(uri) : "a page without URI") +
                        ": only the app's own page may send them");
  return false;
}

// Runs what is queued now, as the drain does; the drain lets go of one reference.
static void runQueued(Webview w) {
  ref(w);
  webview_dispatch_wrapper(w);
}

// Ends the loop pass in which a page message's reply went out directly:
// what later messages of that pass posted runs now, first in this pass.
static gboolean endReplyPass(gpointer data) {
  auto w = static_cast<Webview>(data);
  w->reply_pass = 0;
  runQueued(w);
  unref(w);
  return G_SOURCE_REMOVE;
}

// What the handling of a page message posts (a call into the page that its
// handler made, with the answer queued behind it) would otherwise wait for
// the drain that the post scheduled, one loop pass later, behind WebKit's own
// work on the message: 20 to 100 microseconds per reply. So the first message
// of a loop pass has its posts run as soon as its handling has returned, in
// posting order. WebKit hands over a burst of messages in one pass; the posts
// of the others wait for a run at the start of the next pass.
static void afterPageMessage(Webview w) {
  if (g_async_queue_length(w->dispatch_queue) <= 0) return;
  if (w->reply_pass) return;
  w->reply_pass = 1;
  ref(w);  // held by endReplyPass
  g_idle_add_full(G_PRIORITY_HIGH, endReplyPass, w, nullptr);
  runQueued(w);
}

MessageReply::MessageReply(WebKitScriptMessageReply* reply) : reply_(webkit_script_message_reply_ref(reply)) {}

MessageReply::MessageReply(MessageReply&& other) noexcept : reply_(std::exchange(other.reply_, nullptr)) {}

MessageReply& MessageReply::operator=(MessageReply&& other) noexcept {
  if (this != &other) {
    settle("");
    reply_ = std::exchange(other.reply_, nullptr);
  }
  return *this;
}

void MessageReply::settle(const char* calls) {
  if (!reply_) return;
  // See bridgeScript for why an error message.
  webkit_script_message_reply_return_error_message(reply_, calls);
  webkit_script_message_reply_unref(std::exchange(reply_, nullptr));
}

MessageReply takeMessageReply(Webview w) {
  return w->message_reply ? std::move(*w->message_reply) : MessageReply();
}

void trackDialog(Webview w, GtkWidget* dialog) {
  g_ptr_array_add(w->dialogs, dialog);
  g_signal_connect(dialog, "destroy", G_CALLBACK(untrackDialog), w);
}

void printLine(const std::string& line) {
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

}  // namespace tilvane::webview

using namespace tilvane::webview;

extern "C" {

void generalExternalInvokeCallback(Webview w, const char* message) {
  const std::string arg = message ? message : "";
  bool handled = false;
  try {
    if (w->router) {
      handled = w->router(w, arg);
    } else if (w->invoke_callback) {
      // A copy: the callback may replace itself.
      const ExternalInvokeCb callback = *w->invoke_callback;
      callback(w, arg);
      handled = true;
    }
  } catch (const std::exception& e) {
    printLine(tilvane::logPreview(e.what()));
  } catch (...) {
    printLine("unknown error");
  }
  if (!handled) printLine("external invode:'" + tilvane::logPreview(arg) + "' not handled");
}

gboolean external_message_received_cb(WebKitUserContentManager*, JSCValue* message,
                                      WebKitScriptMessageReply* reply, gpointer data) {
  auto w = static_cast<Webview>(data);
  // Declared first, so that it answers last, with no calls, when nobody took it.
  MessageReply answer(reply);
  if (!w->invoke_cb) return TRUE;
  if (!fromOwnPage(w)) return TRUE;
  Ref hold(w);  // the handlers behind invoke_cb may release the window
  GCharPtr text(jsc_value_to_string(message));
  // A handler's dialog may handle further messages inside this one.
  MessageReply* outer = std::exchange(w->message_reply, &answer);
  w->invoke_cb(w, text.get());
  w->message_reply = outer;
  afterPageMessage(w);
  return TRUE;
}

void webview_load_changed_cb(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
  auto w = static_cast<Webview>(data);
  if (event == WEBKIT_LOAD_COMMITTED) ++w->page_generation;
  if (event != WEBKIT_LOAD_FINISHED) return;
  w->page_loaded = 1;
  w->loaded_at = g_get_monotonic_time();
  // What waited for the first load goes first, in the order it came.
  GPtrArray* waiting = std::exchange(w->before_load, g_ptr_array_new_with_free_func(g_free));
  for (guint i = 0; i < waiting->len; ++i) evalScriptNoWait(w, static_cast<const char*>(g_ptr_array_index(waiting, i)));
  g_ptr_array_unref(waiting);
}

gboolean webview_context_menu_cb(WebKitWebView*, WebKitContextMenu*, GdkEvent*,
                                 WebKitHitTestResult*, gpointer) {
  return TRUE;
}

gboolean webview_run_file_chooser_cb(WebKitWebView*, WebKitFileChooserRequest* request, gpointer data) {
  auto w = static_cast<Webview>(data);
  const bool many = webkit_file_chooser_request_get_select_multiple(request);
  GtkWidget* dialog = gtk_file_chooser_dialog_new(many ? "Open Files" : "Open File", w->window,
                                                  GTK_FILE_CHOOSER_ACTION_OPEN, "_Cancel", GTK_RESPONSE_CANCEL,
                                                  "_Open", GTK_RESPONSE_ACCEPT, nullptr);
  gtk_window_set_modal(GTK_WINDOW(dialog), TRUE);
  auto* chooser = GTK_FILE_CHOOSER(dialog);
  gtk_file_chooser_set_select_multiple(chooser, many);
  if (GtkFileFilter* filter = webkit_file_chooser_request_get_mime_types_filter(request))
    gtk_file_chooser_set_filter(chooser, filter);
  if (const gchar* const* chosen = webkit_file_chooser_request_get_selected_files(request); chosen && *chosen)
    gtk_file_chooser_set_filename(chooser, *chosen);
  g_signal_connect(dialog, "response", G_CALLBACK(fileChooserAnswered), g_object_ref(request));
  trackDialog(w, dialog);
  gtk_widget_show(dialog);
  return TRUE;
}

gboolean webview_user_action_cb(GtkWidget*, GdkEvent*, gpointer data) {
  ++static_cast<Webview>(data)->user_actions;
  return FALSE;
}

void webview_destroy_cb(GtkWidget*, gpointer data) {
  auto w = static_cast<Webview>(data);
  w->destroyed = 1;
  w->exit_requested = 1;
}

void webview_eval_finished(GObject* web_view, GAsyncResult* result, gpointer data) {
  const std::unique_ptr<Evaluation> evaluation(static_cast<Evaluation*>(data));
  GError* error = nullptr;
  if (JSCValue* value =
          webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(web_view), result, &error))
    g_object_unref(value);
  if (error) g_error_free(error);
  *evaluation->done = true;
  --evaluation->w->eval_pending;
  unref(evaluation->w);
}

void webview_web_process_terminated_cb(WebKitWebView*, WebKitWebProcessTerminationReason reason,
                                       gpointer data) {
  pageProcessLost(static_cast<Webview>(data), reason);
}

}  // extern "C"

// ---- posting closures to the GUI thread ----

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
