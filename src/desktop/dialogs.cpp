/*
 * Builds GTK dialogs and window settings directly on the window held by the Webview. Dialog
 * requests meet in dialog(), which narrows the flags and then branches to a file chooser or a
 * message box; both block in gtk_dialog_run, and a DialogPtr destroys the widget on return. The
 * size setters share state through the limits stored in the Webview, which applyGeometry reads
 * back to send GTK one combined set of hints.
 */
#include "desktop/dialogs.hpp"

#include <limits>
#include <stdexcept>
#include <string_view>

#include "desktop/glibPtr.hpp"

namespace tilvane::webview {

namespace {

// Counts a terminating null, so a path of 5000 bytes is cut to its first 4095.
constexpr std::size_t resultBufferSize = 4096;

// Throws where a plain cast would wrap: 4294967296 would otherwise turn into 0. `what` opens the
// error text.
std::int32_t checked32(std::int64_t value, const char* what) {
  if (value < std::numeric_limits<std::int32_t>::min() ||
      value > std::numeric_limits<std::int32_t>::max())
    throw std::out_of_range(std::string(what) + " out of range: " + std::to_string(value));
  return static_cast<std::int32_t>(value);
}

// The mask drops bit 0, so 5 gives 4, a warning. Without bits 1 and 2 the type is
// GTK_MESSAGE_OTHER.
GtkMessageType messageType(std::int32_t flags) {
  switch (flags & 6) {
    case FlagInfo: return GTK_MESSAGE_INFO;
    case FlagWarning: return GTK_MESSAGE_WARNING;
    case FlagError: return GTK_MESSAGE_ERROR;
    default: return GTK_MESSAGE_OTHER;
  }
}

// Splits at commas without trimming: "*.png,*.jpg" adds two patterns, while a space after a comma
// would become part of the next one. The whole text is also the name the user sees.
void addFilter(GtkFileChooser* chooser, const std::string& filter) {
  GtkFileFilter* fileFilter = gtk_file_filter_new();
  std::string_view rest = filter;
  for (;;) {
    const std::size_t comma = rest.find(',');
    // The copy supplies the terminating null that a string_view lacks. For the last piece comma is
    // npos, so substr takes all that is left.
    gtk_file_filter_add_pattern(fileFilter, std::string(rest.substr(0, comma)).c_str());
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  gtk_file_filter_set_name(fileFilter, filter.c_str());
  gtk_file_chooser_add_filter(chooser, fileFilter);  // takes the floating reference
}

std::string chooseFile(Webview w, std::int64_t kind, std::int32_t flags, const std::string& title,
                       const std::string& filter) {
  GtkFileChooserAction action = GTK_FILE_CHOOSER_ACTION_SAVE;
  const char* button = "_Save";
  // Only an open dialog looks at FlagDirectory; a save dialog ignores it.
  if (kind == DialogOpen) {
    button = "_Open";
    action = (flags & FlagDirectory) ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER
                                     : GTK_FILE_CHOOSER_ACTION_OPEN;
  }
  const DialogPtr dialog(gtk_file_chooser_dialog_new(title.c_str(), w->window, action, "_Cancel",
                                                     GTK_RESPONSE_CANCEL, button,
                                                     GTK_RESPONSE_ACCEPT, nullptr));
  auto* chooser = GTK_FILE_CHOOSER(dialog.get());
  if (!filter.empty()) addFilter(chooser, filter);
  gtk_file_chooser_set_local_only(chooser, FALSE);
  gtk_file_chooser_set_select_multiple(chooser, FALSE);
  gtk_file_chooser_set_show_hidden(chooser, TRUE);
  gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
  gtk_file_chooser_set_create_folders(chooser, TRUE);

  trackDialog(w, dialog.get());
  // Cancelling and closing the dialog both give another response than accept, so both return "".
  if (gtk_dialog_run(GTK_DIALOG(dialog.get())) != GTK_RESPONSE_ACCEPT) return {};
  const GCharPtr filename(gtk_file_chooser_get_filename(chooser));
  if (!filename) return {};  // a chosen item that is no local file
  std::string path = filename.get();
  if (path.size() >= resultBufferSize) path.resize(resultBufferSize - 1);
  return path;
}

void showMessage(Webview w, std::int32_t flags, const std::string& title, const std::string& text) {
  // The "%s" keeps a percent sign in the title from being read as a format directive; the text
  // below is passed the same way.
  const DialogPtr dialog(gtk_message_dialog_new(w->window, GTK_DIALOG_MODAL, messageType(flags),
                                                GTK_BUTTONS_OK, "%s", title.c_str()));
  gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog.get()), "%s", text.c_str());
  trackDialog(w, dialog.get());
  gtk_dialog_run(GTK_DIALOG(dialog.get()));
}

// `own` is the limit just stored; the other one joins it when it is set.
void applyGeometry(Webview w, GdkWindowHints own) {
  // Each call replaces the hints GTK had, so a limit left out here would be lost. With a minimum
  // of 400x300 stored, setting a maximum sends both.
  GdkGeometry hints{};
  int mask = 0;
  // A stored width of -1 marks a limit as unset; the height is not consulted. Testing `own` first
  // sends the limit just stored even when its width is -1.
  if (own == GDK_HINT_MIN_SIZE || w->min_width != -1) {
    hints.min_width = w->min_width;
    hints.min_height = w->min_height;
    mask |= GDK_HINT_MIN_SIZE;
  }
  if (own == GDK_HINT_MAX_SIZE || w->max_width != -1) {
    hints.max_width = w->max_width;
    hints.max_height = w->max_height;
    mask |= GDK_HINT_MAX_SIZE;
  }
  gtk_window_set_geometry_hints(w->window, GTK_WIDGET(w->window), &hints,
                                static_cast<GdkWindowHints>(mask));
}

}  // namespace

std::string dialog(Webview w, std::int64_t kind, std::int64_t flags, const std::string& title,
                   const std::string& text, const std::string& filter) {
  // Runs before the kind is looked at, so flags out of range throw for an unknown kind too.
  const std::int32_t flags32 = checked32(flags, "dialog flags");
  if (kind == DialogOpen || kind == DialogSave) return chooseFile(w, kind, flags32, title, filter);
  if (kind == DialogAlert) showMessage(w, flags32, title, text);
  return {};
}

std::string dialogOpen(Webview w, const std::string& title, std::int64_t flag,
                       const std::string& filter) {
  return dialog(w, DialogOpen, flag, title, "", filter);
}

std::string info(Webview w, const std::string& title, const std::string& text) {
  return dialog(w, DialogAlert, FlagInfo, title, text, "");
}

void setFullscreen(Webview w, bool fullscreen) {
  if (fullscreen)
    gtk_window_fullscreen(w->window);
  else
    gtk_window_unfullscreen(w->window);
}

void setBackgroundColor(Webview w, std::uint8_t r, std::uint8_t g, std::uint8_t b,
                        std::uint8_t alpha) {
  // GdkRGBA channels run from 0 to 1; dividing by 255.0 avoids integer division, so 51 becomes
  // 0.2.
  const GdkRGBA color{r / 255.0, g / 255.0, b / 255.0, alpha / 255.0};
  webkit_web_view_set_background_color(w->web_view, &color);
}

void setMinSize(Webview w, std::int64_t width, std::int64_t height) {
  // Both sizes are checked before either is stored, so a bad height cannot leave a new width
  // behind.
  const std::int32_t w32 = checked32(width, "minimum width");
  const std::int32_t h32 = checked32(height, "minimum height");
  w->min_width = w32;
  w->min_height = h32;
  applyGeometry(w, GDK_HINT_MIN_SIZE);
}

void setMaxSize(Webview w, std::int64_t width, std::int64_t height) {
  const std::int32_t w32 = checked32(width, "maximum width");
  const std::int32_t h32 = checked32(height, "maximum height");
  w->max_width = w32;
  w->max_height = h32;
  applyGeometry(w, GDK_HINT_MAX_SIZE);
}

void setIcon(Webview w, const std::string& path) {
  if (path.empty()) return;
  GError* error = nullptr;
  const GObjectPtr<GdkPixbuf> icon(gdk_pixbuf_new_from_file(path.c_str(), &error));
  // Takes ownership only after the load has filled `error`; a null pointer is never passed to the
  // deleter.
  const GErrorPtr failure(error);
  if (failure || !icon) return;
  gtk_window_set_icon(w->window, icon.get());
}

void setDecorated(Webview w, bool decorated) { gtk_window_set_decorated(w->window, decorated); }

void present(Webview w) { gtk_window_present(w->window); }

}  // namespace tilvane::webview
