// Dialogs and window controls of the window module, on the GUI thread.
#include <filesystem>
#include <stdexcept>

#include "desktop/dialogs.hpp"
#include "desktopSupport.hpp"
#include "testSupport.hpp"

namespace tilvane::test {
namespace {

using DialogsTest = WindowTest;

// The property arrives as a copy that the caller must free; an unset one is NULL and reads as an
// empty string.
std::string stringProperty(GtkWidget* widget, const char* name) {
  gchar* value = nullptr;
  g_object_get(widget, name, &value, nullptr);
  std::string text = value ? value : "";
  g_free(value);
  return text;
}

int intProperty(GtkWidget* widget, const char* name) {
  int value = 0;
  g_object_get(widget, name, &value, nullptr);
  return value;
}

TEST_F(DialogsTest, MessageBoxesShowTitleAndTextLiterallyWithTheirType) {
  struct Case {
    std::int64_t flags;
    GtkMessageType type;
  };
  // The percent signs in the texts below would be changed or misread if either text were used as a
  // format string.
  for (const Case c : {Case{0, GTK_MESSAGE_OTHER}, Case{webview::FlagInfo, GTK_MESSAGE_INFO},
                       Case{webview::FlagWarning, GTK_MESSAGE_WARNING},
                       Case{webview::FlagError, GTK_MESSAGE_ERROR}}) {
    SCOPED_TRACE(c.flags);
    std::string primary, secondary;
    // No message type has the value -1, so the comparison fails if the inspection never ran.
    int type = -1;
    bool modal = false, parentIsWindow = false;
    // Must be scheduled before the dialog call, which comes back only after the dialog has been
    // answered.
    auto answer = answerDialog(
        [&](GtkWidget* d) {
          primary = stringProperty(d, "text");
          secondary = stringProperty(d, "secondary-text");
          type = intProperty(d, "message-type");
          modal = gtk_window_get_modal(GTK_WINDOW(d));
          parentIsWindow = gtk_window_get_transient_for(GTK_WINDOW(d)) == w->window;
        },
        GTK_RESPONSE_OK);
    EXPECT_EQ(webview::dialog(w, webview::DialogAlert, c.flags, "100% done %s", "50%d left", ""), "");
    EXPECT_TRUE(answer->answered);
    EXPECT_EQ(primary, "100% done %s");
    EXPECT_EQ(secondary, "50%d left");
    EXPECT_EQ(type, c.type);
    EXPECT_TRUE(modal);
    EXPECT_TRUE(parentIsWindow);
  }
  EXPECT_TRUE(openDialogs().empty());
}

TEST_F(DialogsTest, FileChoosersHaveTheirActionButtonAndSettings) {
  struct Case {
    std::int64_t kind;
    std::int64_t flags;
    GtkFileChooserAction action;
    std::string button;
  };
  for (const Case c : {Case{webview::DialogOpen, 0, GTK_FILE_CHOOSER_ACTION_OPEN, "_Open"},
                       Case{webview::DialogOpen, webview::FlagDirectory,
                            GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, "_Open"},
                       Case{webview::DialogSave, 0, GTK_FILE_CHOOSER_ACTION_SAVE, "_Save"}}) {
    SCOPED_TRACE(c.button + std::to_string(c.flags));
    GtkFileChooserAction action{};
    std::string button, cancel, title;
    // Each flag starts as the opposite of what is expected, so an inspection that never ran cannot
    // pass the checks below.
    bool localOnly = true, multiple = true, hidden = false, confirm = false, create = false;
    auto answer = answerDialog(
        [&](GtkWidget* d) {
          auto* chooser = GTK_FILE_CHOOSER(d);
          action = gtk_file_chooser_get_action(chooser);
          // Buttons are found by their response and not by position. The underscore in a label
          // marks its mnemonic.
          button = gtk_button_get_label(GTK_BUTTON(
              gtk_dialog_get_widget_for_response(GTK_DIALOG(d), GTK_RESPONSE_ACCEPT)));
          cancel = gtk_button_get_label(GTK_BUTTON(
              gtk_dialog_get_widget_for_response(GTK_DIALOG(d), GTK_RESPONSE_CANCEL)));
          title = gtk_window_get_title(GTK_WINDOW(d));
          localOnly = gtk_file_chooser_get_local_only(chooser);
          multiple = gtk_file_chooser_get_select_multiple(chooser);
          hidden = gtk_file_chooser_get_show_hidden(chooser);
          confirm = gtk_file_chooser_get_do_overwrite_confirmation(chooser);
          create = gtk_file_chooser_get_create_folders(chooser);
        },
        GTK_RESPONSE_CANCEL);
    EXPECT_EQ(webview::dialog(w, c.kind, c.flags, "Pick 100%", "", ""), "");
    EXPECT_TRUE(answer->answered);
    EXPECT_EQ(action, c.action);
    EXPECT_EQ(button, c.button);
    EXPECT_EQ(cancel, "_Cancel");
    EXPECT_EQ(title, "Pick 100%");
    EXPECT_FALSE(localOnly);
    EXPECT_FALSE(multiple);
    EXPECT_TRUE(hidden);
    EXPECT_TRUE(confirm);
    EXPECT_TRUE(create);
  }
}

// Only the display name is supplied, so a filter made of name patterns can be asked directly,
// without any file on disk.
bool filterPasses(GtkFileFilter* filter, const char* name) {
  GtkFileFilterInfo info{};
  info.contains = GTK_FILE_FILTER_DISPLAY_NAME;
  info.display_name = name;
  return gtk_file_filter_filter(filter, &info);
}

TEST_F(DialogsTest, AFilterTextBecomesOneNamedFilterOfItsPatterns) {
  struct Case {
    std::string filter;
    std::vector<std::string> passing;
    std::vector<std::string> failing;
  };
  // A pattern has to match the whole name, so "d.jpeg" is refused by "*.jpg". The second case
  // shows that an empty text adds no filter, not one with an empty name.
  for (const Case& c : {Case{"*.png,*.jpg", {"a.png", "b.jpg"}, {"c.txt", "d.jpeg"}},
                        Case{"", {}, {}}}) {
    SCOPED_TRACE(c.filter);
    // The list called failed gathers names that the filter refused, so it should equal the failing
    // column of the case.
    std::vector<std::string> names, passed, failed;
    auto answer = answerDialog(
        [&](GtkWidget* d) {
          GSList* filters = gtk_file_chooser_list_filters(GTK_FILE_CHOOSER(d));
          for (GSList* f = filters; f; f = f->next) {
            auto* filter = GTK_FILE_FILTER(f->data);
            names.emplace_back(gtk_file_filter_get_name(filter));
            for (const auto& n : c.passing)
              if (filterPasses(filter, n.c_str())) passed.push_back(n);
            for (const auto& n : c.failing)
              if (!filterPasses(filter, n.c_str())) failed.push_back(n);
          }
          // The list belongs to the caller but the filters stay with the chooser, so just the list
          // is freed.
          g_slist_free(filters);
        },
        GTK_RESPONSE_CANCEL);
    EXPECT_EQ(webview::dialogOpen(w, "Filtered", 0, c.filter), "");
    EXPECT_TRUE(answer->answered);
    EXPECT_EQ(names, c.filter.empty() ? std::vector<std::string>{}
                                      : std::vector<std::string>{c.filter});
    EXPECT_EQ(passed, c.passing);
    EXPECT_EQ(failed, c.failing);
  }
}

TEST_F(DialogsTest, FlagsAndSizesBeyond32BitsAreRangeErrors) {
  // The low 32 bits of 1 << 40 are all zero: a silent cast would turn it into 0, a valid flag
  // value, and show a dialog nobody answers.
  EXPECT_THROW(webview::dialog(w, webview::DialogAlert, std::int64_t{1} << 40, "t", "x", ""),
               std::out_of_range);
  EXPECT_TRUE(openDialogs().empty());
  EXPECT_THROW(webview::setMinSize(w, std::int64_t{1} << 40, 10), std::out_of_range);
  EXPECT_THROW(webview::setMaxSize(w, 10, -(std::int64_t{1} << 40)), std::out_of_range);
  // Both limits still have their initial -1, so the range check came before anything was stored.
  EXPECT_EQ(w->min_width, -1);
  EXPECT_EQ(w->max_height, -1);
}

TEST_F(DialogsTest, TheIconIsSetFromALoadableImageOnly) {
  ScratchDir dir;
  GdkPixbuf* image = gdk_pixbuf_new(GDK_COLORSPACE_RGB, TRUE, 8, 16, 16);
  gdk_pixbuf_fill(image, 0x3366ffff);
  // The images are written under relative names and loaded through dir.path(), so this relies on
  // the scratch directory being the current one.
  ASSERT_TRUE(gdk_pixbuf_save(image, "icon.png", "png", nullptr, nullptr));
  g_object_unref(image);
  writeAll("broken.png", "not an image");

  struct Case {
    std::string path;
    bool iconAfter;
  };
  const std::string good = (dir.path() / "icon.png").string();
  const std::string broken = (dir.path() / "broken.png").string();
  // The cases share one window and their order matters. The first three leave it without an icon;
  // once the good image is set, a broken or empty path keeps it in place.
  for (const Case& c : {Case{"", false}, Case{broken, false}, Case{"/no/such.png", false},
                        Case{good, true}, Case{broken, true}, Case{"", true}}) {
    SCOPED_TRACE(c.path);
    webview::setIcon(w, c.path);
    EXPECT_EQ(gtk_window_get_icon(w->window) != nullptr, c.iconAfter);
  }
}

TEST_F(DialogsTest, DecorationsFollowTheFlag) {
  // The flag goes off, on and off again, so changes in both directions are seen, whatever the
  // window started with.
  for (const bool decorated : {false, true, false}) {
    webview::setDecorated(w, decorated);
    EXPECT_EQ(gtk_window_get_decorated(w->window), decorated);
  }
}

// Reads one pixel of what the web view shows.
guint32 pixelAt(WebKitWebView* view, int x, int y) {
  struct Shot {
    cairo_surface_t* surface = nullptr;
    bool done = false;
  } shot;
  // The snapshot is asynchronous: the callback fills in the shot while waitUntil runs the main
  // loop.
  webkit_web_view_get_snapshot(
      view, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
      [](GObject* v, GAsyncResult* r, gpointer d) {
        auto* s = static_cast<Shot*>(d);
        s->surface = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(v), r, nullptr);
        s->done = true;
      },
      &shot);
  // A failed snapshot has already failed the test; the 0 returned reads as black, which is not one
  // of the colours tested.
  if (!waitUntil([&] { return shot.done; }) || !shot.surface) {
    ADD_FAILURE() << "no snapshot";
    return 0;
  }
  // Cairo may still have drawing pending, so the surface is flushed before its memory is read
  // directly.
  cairo_surface_flush(shot.surface);
  const unsigned char* data = cairo_image_surface_get_data(shot.surface);
  const int stride = cairo_image_surface_get_stride(shot.surface);
  // A row takes stride bytes, which may be more than its pixels need, and a pixel takes 4. For x =
  // 20, y = 20 the offset is 20 * stride + 80. The mask drops the top byte, leaving 0xRRGGBB to
  // compare with.
  const guint32 pixel = *reinterpret_cast<const guint32*>(data + y * stride + x * 4) & 0xFFFFFF;
  cairo_surface_destroy(shot.surface);
  return pixel;
}

TEST_F(DialogsTest, TheBackgroundColourShowsWhereThePageDrawsNone) {
  ASSERT_TRUE(waitUntil([&] { return w->page_loaded == 1; }));
  for (const guint32 rgb : {0xFF0000u, 0xFFFFFFu, 0x00FF00u}) {
    SCOPED_TRACE(rgb);
    // The shifts split the colour into channels: 0x00FF00 gives 0, 255 and 0.
    webview::setBackgroundColor(w, rgb >> 16, (rgb >> 8) & 0xFF, rgb & 0xFF, 255);
    GdkRGBA color{};
    webkit_web_view_get_background_color(view(), &color);
    // Exact comparison works because the red channel is 0 or 255 here, which divide to exactly 0.0
    // and 1.0.
    EXPECT_EQ(color.red, (rgb >> 16) / 255.0);
    EXPECT_EQ(color.alpha, 1.0);
    // The getter above proves just the setting. Painting follows later, so snapshots are repeated
    // until the pixel has the new colour or 5 s have passed.
    EXPECT_TRUE(waitUntil([&] { return pixelAt(view(), 20, 20) == rgb; }, 5s));
  }
}

}  // namespace
}  // namespace tilvane::test
