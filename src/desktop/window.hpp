// The window record on its own, for the modules that keep state per window
// (bindings, navigation) and that the window module itself calls: they name
// the record without depending on the window module.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdint>
#include <functional>
#include <string>

namespace tilvane::webview {
class MessageReply;
}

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
  // The external-invoke callback (owned), or nullptr.
  std::function<void(WebviewObj* w, const std::string& message)>* invoke_callback;
  // What routes every message instead, when set (webview.hpp: routeMessages),
  // and its data, freed when the window is let go of.
  bool (*router)(WebviewObj* w, const std::string& message);
  void* router_data;
  void (*free_router_data)(void* data);
  GtkWindow* window;
  GtkScrolledWindow* scrolled_window;
  WebKitWebView* web_view;
  GAsyncQueue* dispatch_queue;  // closures posted for the GUI thread, owned (dispatch.hpp)
  gint64 posted;                // posts so far, counted under the queue's lock
  // Scripts handed over before the first load finished, to be evaluated in
  // order once it has (g_free'd strings).
  GPtrArray* before_load;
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
  gulong frame_handler;  // app pages refused in frames (navigation.cpp)
  gulong press_handler;
  gulong key_handler;
  // User actions (clicks, key presses) in the page so far, and the one that
  // the last hand-over to the browser used: one launch per user action.
  guint user_actions;
  guint launched_for;
  gulong chooser_handler;
  // Dialogs open over the window (not owned): a stop answers them, so that
  // no nested dialog loop keeps the window's loop from ending.
  GPtrArray* dialogs;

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
  int32_t reply_pass;  // a page message's posts ran directly in this loop pass
  // The answer the page message being handled waits for, until its request
  // takes it (takeMessageReply); not owned.
  tilvane::webview::MessageReply* message_reply;
  // Page calls went out as a message's answer and no evaluation has been
  // started since (webview.cpp: answerMessage).
  int32_t answers_unflushed;
};

typedef WebviewObj* Webview;

}  // extern "C"
