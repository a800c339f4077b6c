#include "desktop/webview.hpp"

#include <atomic>
#include <cstdio>
#include <exception>
#include <limits>
#include <stdexcept>
#include <unordered_map>

#include "desktop/bind.hpp"
#include "desktop/glibPtr.hpp"

namespace tilvane::webview {

const char* const defaultPage =
    "data:text/html,%3C%21DOCTYPE%20html%3E%0A%3Chtml%20lang=%22en%22%3E%0A%3Chead%3E%3Cmeta%"
    "20charset=%22utf-8%22%3E%3Cmeta%20http-equiv=%22IE=edge%22%20content=%22IE=edge%22%3E%3C%"
    "2Fhead%3E%0A%3Cbody%3E%3Cdiv%20id=%22app%22%3E%3C%2Fdiv%3E%3Cscript%20type=%22text%"
    "2Fjavascript%22%3E%3C%2Fscript%3E%3C%2Fbody%3E%0A%3C%2Fhtml%3E";

namespace {

const char* const creationScript =
    "window.external={invoke:function(x){window.webkit.messageHandlers.external.postMessage(x);}}";

// GUI thread only, like every window. Built on first use: module
// initialisation may run before this file's static initialisers.
std::unordered_map<Webview, ExternalInvokeCb>& cbs() {
  static auto* table = new std::unordered_map<Webview, ExternalInvokeCb>;
  return *table;
}

std::atomic<std::size_t> liveRecords{0};

std::int32_t checkedSize(std::int64_t value, const char* what) {
  if (value < std::numeric_limits<std::int32_t>::min() ||
      value > std::numeric_limits<std::int32_t>::max())
    throw std::out_of_range(std::string(what) + " out of range: " + std::to_string(value));
  return static_cast<std::int32_t>(value);
}

// A script evaluated once into the window at creation would only reach the
// blank document that the first navigation throws away. As a user script it
// is present at the start of every document the window shows.
void addCreationScript(WebKitUserContentManager* manager) {
  WebKitUserScript* script = webkit_user_script_new(
      creationScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME, WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START,
      nullptr, nullptr);
  webkit_user_content_manager_add_script(manager, script);
  webkit_user_script_unref(script);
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
  webkit_user_content_manager_register_script_message_handler(w->content_manager, "external");
  w->message_handler = g_signal_connect(w->content_manager, "script-message-received::external",
                                        G_CALLBACK(external_message_received_cb), w);
  addCreationScript(w->content_manager);

  w->web_view = WEBKIT_WEB_VIEW(
      g_object_ref_sink(webkit_web_view_new_with_user_content_manager(w->content_manager)));
  webkit_web_view_load_uri(w->web_view, url.empty() ? defaultPage : url.c_str());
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
  g_free(w);
  liveRecords.fetch_sub(1);
}

}  // namespace

void initModule() { cbs().reserve(32); }

Webview newWebView(const std::string& title, const std::string& url, std::int64_t width,
                   std::int64_t height, bool resizable, bool debug, ExternalInvokeCb callback) {
  const std::int32_t w32 = checkedSize(width, "width");
  const std::int32_t h32 = checkedSize(height, "height");
  if (!gtk_init_check(nullptr, nullptr)) return nullptr;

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
  if (callback) cbs()[w] = std::move(callback);

  w->page_loaded = 0;
  w->exit_requested = 0;
  w->dispatch_queue = g_async_queue_new();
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

void evalScript(Webview w, const std::string& js) {
  if (w->released || w->destroyed) return;
  Ref hold(w);
  // A window let go of while we wait stops loading for us: do not wait for it.
  while (!w->page_loaded && !w->released && !w->destroyed) g_main_context_iteration(nullptr, TRUE);
  if (w->released || w->destroyed) return;

  w->eval_pending = 1;
  ref(w);  // held by the evaluation until its completion callback
  webkit_web_view_evaluate_javascript(w->web_view, js.data(), static_cast<gssize>(js.size()),
                                      nullptr, nullptr, nullptr, webview_eval_finished, w);
  while (w->eval_pending && !w->destroyed) g_main_context_iteration(nullptr, TRUE);
}

void externalInvokeCB(Webview w, ExternalInvokeCb callback) { cbs()[w] = std::move(callback); }

void release(Webview w) {
  if (w->released) return;
  w->released = 1;
  disconnect(w->content_manager, w->message_handler);
  disconnect(w->web_view, w->load_handler);
  disconnect(w->web_view, w->context_menu_handler);
  disconnect(w->window, w->destroy_handler);
  // A later window may be given the same address: it must not inherit these.
  cbs().erase(w);
  bind::forgetBindings(w);
  unref(w);
}

void ref(Webview w) { g_atomic_int_inc(&w->ref_count); }

void unref(Webview w) {
  if (g_atomic_int_dec_and_test(&w->ref_count)) freeRecord(w);
}

std::size_t liveCount() { return liveRecords.load(); }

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
    if (tilvane::bind::hasBindings(w)) {
      handled = tilvane::bind::handleInvokeMessage(w, arg);
    } else if (auto it = cbs().find(w); it != cbs().end()) {
      // A copy: the callback may let go of the window, and with it the entry.
      const ExternalInvokeCb callback = it->second;
      callback(w, arg);
      handled = true;
    }
  } catch (const std::exception& e) {
    printLine(e.what());
  } catch (...) {
    printLine("unknown error");
  }
  if (!handled) printLine("external invode:'" + arg + "' not handled");
}

void external_message_received_cb(WebKitUserContentManager*, WebKitJavascriptResult* result,
                                  gpointer data) {
  auto w = static_cast<Webview>(data);
  if (!w->invoke_cb) return;
  Ref hold(w);  // the handlers behind invoke_cb may release the window
  GCharPtr text(jsc_value_to_string(webkit_javascript_result_get_js_value(result)));
  w->invoke_cb(w, text.get());
}

void webview_load_changed_cb(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
  if (event == WEBKIT_LOAD_FINISHED) static_cast<Webview>(data)->page_loaded = 1;
}

gboolean webview_context_menu_cb(WebKitWebView*, WebKitContextMenu*, GdkEvent*,
                                 WebKitHitTestResult*, gpointer) {
  return TRUE;
}

void webview_destroy_cb(GtkWidget*, gpointer data) {
  auto w = static_cast<Webview>(data);
  w->destroyed = 1;
  w->exit_requested = 1;
}

void webview_eval_finished(GObject* web_view, GAsyncResult* result, gpointer data) {
  auto w = static_cast<Webview>(data);
  GError* error = nullptr;
  if (JSCValue* value =
          webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(web_view), result, &error))
    g_object_unref(value);
  if (error) g_error_free(error);
  w->eval_pending = 0;
  unref(w);
}

}  // extern "C"
