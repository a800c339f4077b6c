// Owning handles for the few GLib/GTK resources that the desktop room holds
// only for the length of one call, so that every path out of it frees them.
#pragma once

#include <gtk/gtk.h>

#include <memory>

namespace tilvane::webview {

struct GFreeDeleter {
  void operator()(void* p) const noexcept { g_free(p); }
};
struct GErrorDeleter {
  void operator()(GError* e) const noexcept { g_error_free(e); }
};
struct GObjectDeleter {
  void operator()(gpointer o) const noexcept { g_object_unref(o); }
};
// Dialogs are top-level widgets owned by GTK: they go by destruction, not unref.
struct WidgetDestroyer {
  void operator()(GtkWidget* w) const noexcept { gtk_widget_destroy(w); }
};

using GCharPtr = std::unique_ptr<char, GFreeDeleter>;
using GErrorPtr = std::unique_ptr<GError, GErrorDeleter>;
template <typename T>
using GObjectPtr = std::unique_ptr<T, GObjectDeleter>;
using DialogPtr = std::unique_ptr<GtkWidget, WidgetDestroyer>;

}  // namespace tilvane::webview
