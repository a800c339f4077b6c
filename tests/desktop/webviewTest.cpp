// The window itself: its page, its size and its context menu.
#include "desktopSupport.hpp"
#include "xWindow.hpp"

namespace tilvane::test {
namespace {

using WebviewTest = WindowTest;

TEST_F(WebviewTest, AnEmptyUrlShowsTheDefaultPage) {
  ASSERT_TRUE(waitUntil([&] { return w->page_loaded == 1; }));
  EXPECT_EQ(pageValue(view(), "document.querySelectorAll('#app').length + ' ' + "
                              "document.getElementById('app').childNodes.length + ' ' + "
                              "document.documentElement.lang + ' ' + document.characterSet + ' ' + "
                              "document.scripts.length + ' ' + document.scripts[0].text.length"),
            "1 0 en UTF-8 1 0");
}

TEST(WebviewSize, ResizableOpensAtTheSizeAndAFixedWindowKeepsIt) {
  struct Case {
    bool resizable;
    std::pair<int, int> afterShrinking;
  };
  for (const Case& c : {Case{true, {300, 200}}, Case{false, {500, 400}}}) {
    SCOPED_TRACE(c.resizable ? "resizable" : "fixed");
    const Webview w = webview::newWebView("size", "", 500, 400, c.resizable, false);
    ASSERT_NE(w, nullptr);
    ASSERT_TRUE(waitUntil([&] { return gtk_widget_get_mapped(GTK_WIDGET(w->window)); }));
    int width = 0, height = 0;
    gtk_window_get_size(w->window, &width, &height);
    EXPECT_EQ((std::pair{width, height}), (std::pair{500, 400}));
    EXPECT_EQ(sizeAfterResize(w->window, 300, 200), c.afterShrinking);
    GtkWidget* window = GTK_WIDGET(w->window);
    webview::release(w);  // frees the record; the GTK window stays
    gtk_widget_destroy(window);
  }
  EXPECT_TRUE(waitUntil([] { return webview::liveCount() == 0; }));
}

gboolean countEmission(GSignalInvocationHint*, guint, const GValue*, gpointer counter) {
  ++*static_cast<int*>(counter);
  return TRUE;
}

TEST(WebviewContextMenu, OpensOnlyInDebugMode) {
  g_type_class_unref(g_type_class_ref(WEBKIT_TYPE_WEB_VIEW));  // registers its signals
  const guint signal = g_signal_lookup("context-menu", WEBKIT_TYPE_WEB_VIEW);
  for (const bool debug : {false, true}) {
    SCOPED_TRACE(debug ? "debug" : "no debug");
    const Webview w = webview::newWebView("menu", "", 300, 300, true, debug);
    ASSERT_NE(w, nullptr);
    int emitted = 0;
    int reachedWebKit = 0;
    const gulong hook = g_signal_add_emission_hook(signal, 0, countEmission, &emitted, nullptr);
    // Stands in for WebKit's own menu: it runs only when no handler before it
    // has claimed the event, and claims it so that no real menu opens.
    g_signal_connect(w->web_view, "context-menu",
                     G_CALLBACK(+[](WebKitWebView*, WebKitContextMenu*, GdkEvent*,
                                    WebKitHitTestResult*, gpointer reached) -> gboolean {
                       ++*static_cast<int*>(reached);
                       return TRUE;
                     }),
                     &reachedWebKit);
    ASSERT_TRUE(waitUntil([&] { return w->page_loaded == 1; }));
    xdotoolAsync({"mousemove", "--window", windowXid(w->window), "40", "40", "click", "3"});
    EXPECT_TRUE(waitUntil([&] { return emitted > 0; }));
    EXPECT_EQ(reachedWebKit, debug ? 1 : 0);
    g_signal_remove_emission_hook(signal, hook);
    GtkWidget* window = GTK_WIDGET(w->window);
    webview::release(w);  // frees the record; the GTK window stays
    gtk_widget_destroy(window);
  }
}

}  // namespace
}  // namespace tilvane::test

namespace tilvane::test {
namespace {

// Scripts that tell the native side when they have run, through the page's
// channel: each message is sent before its evaluation completes.
class EvaluationTest : public WindowTest {
 protected:
  void SetUp() override {
    WindowTest::SetUp();
    webview::externalInvokeCB(w, [this](Webview, const std::string& m) { finished.push_back(m); });
    ASSERT_TRUE(waitForPageFunction(view(), "window.external.invoke"));
  }
  // Busy for `ms` in the page, then reports `name`.
  static std::string busy(const std::string& name, int ms) {
    return "{const t = Date.now(); while (Date.now() - t < " + std::to_string(ms) +
           "); window.external.invoke('" + name + "');}";
  }
  std::vector<std::string> finished;
};

// The outer evaluation completes first (the page runs scripts in order) while
// the inner one still waits: the inner wait must go on until its own script has run.
TEST_F(EvaluationTest, AnEvaluationStartedInsideAnotherOnesWaitWaitsForItsOwnCompletion) {
  std::vector<std::string> seenWhenInnerReturned;
  after(20ms, [&] {
    webview::evalScript(w, busy("inner", 300));
    seenWhenInnerReturned = finished;
  });
  webview::evalScript(w, busy("outer", 200));
  EXPECT_TRUE(waitUntil([&] { return !seenWhenInnerReturned.empty(); }));
  EXPECT_EQ(seenWhenInnerReturned, (std::vector<std::string>{"outer", "inner"}));
  EXPECT_EQ(w->eval_pending, 0);
}

TEST_F(EvaluationTest, AWindowClosedMidWaitEndsEveryWait) {
  bool innerReturned = false;
  after(20ms, [&] {
    webview::evalScript(w, busy("inner", 3000));
    innerReturned = true;
  });
  after(60ms, [&] { gtk_widget_destroy(GTK_WIDGET(w->window)); });
  webview::evalScript(w, busy("outer", 3000));
  EXPECT_TRUE(waitUntil([&] { return innerReturned; }));
  EXPECT_TRUE(finished.empty()) << "a wait lasted until a script had finished";
}

}  // namespace
}  // namespace tilvane::test
