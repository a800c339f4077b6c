// How desktop mode starts, ends and lets go of its window.
#include <atomic>
#include <future>
#include <stdexcept>
#include <thread>

#include "desktop/webview.hpp"
#include "rendererFixture.hpp"
#include "testSupport.hpp"
#include "xWindow.hpp"

namespace tilvane::test {
namespace {

// ASSERT_NE returns from the enclosing function, which therefore has to be void; a failure here
// leaves this helper, not the calling test.
void startFixture() {
  startDesktop(fixturePath("bridge.html"), "lifecycle", 400, 300, true, false, false);
  ASSERT_NE(rendererWindow(), nullptr);
}

// Every operation, as an application may call them when there is no window.
void callEveryOperation() {
  EXPECT_EQ(selectFolderDialog(""), "");
  EXPECT_EQ(selectFileDialog("t"), "");
  setIcon("/no/such.png");
  setBorderless();
  setFullscreen();
  setColor(1, 2, 3, 4);
  setMaxSize(800, 600);
  // The width, 2 to the power of 40, does not fit 32 bits; the cast comes first so that the shift
  // is done in 64.
  setMinSize(std::int64_t{1} << 40, 1);
  focus();
  callFrontendJsEscaped("f", "1");
  desktop::evalJs("1");
}

// GTK hands over the list but not the windows in it, so only the list is freed.
std::size_t toplevelCount() {
  GList* all = gtk_window_list_toplevels();
  const std::size_t n = g_list_length(all);
  g_list_free(all);
  return n;
}

TEST(Lifecycle, OperationsWithoutAWindowDoNothing) {
  ASSERT_TRUE(desktop::uiAvailable());
  setUseServer(false);
  // Both counts cover the whole process, so the test compares them with their values before the
  // calls instead of with zero.
  const auto drains = webview::scheduledDrains();
  const auto windows = toplevelCount();
  LogCapture log;
  callEveryOperation();
  stopDesktop();
  EXPECT_EQ(webview::scheduledDrains(), drains) << "something was posted";
  EXPECT_EQ(toplevelCount(), windows);
  // The single line comes from stopDesktop; the other operations must not log at all.
  EXPECT_EQ(log.lines(), std::vector<std::string>{"DEBUG stopping ..."});
}

// Ends a loop that a test expects to end by itself, so that a failure cannot hang.
void watchdog(std::shared_ptr<bool> fired) {
  // The closure shares ownership of the flag because the timer cannot be withdrawn and may fire
  // after the test has returned.
  after(20s, [fired] {
    *fired = true;
    stopDesktop();
  });
}

TEST(Lifecycle, ClosingTheWindowEndsRun) {
  startFixture();
  Webview w = rendererWindow();
  ASSERT_TRUE(waitForPageFunction(w->web_view, "tilvane.call"));
  auto fired = std::make_shared<bool>(false);
  watchdog(fired);
  // The timer can only fire once run iterates the loop, so the close request always meets a
  // running loop.
  after(100ms, [w] { requestClose(w->window); });
  LogCapture log;
  run();
  EXPECT_FALSE(*fired) << "the loop did not end on its own";
  // The record is still readable here, after the window is destroyed. Once waitForRelease has
  // succeeded, w must not be used.
  EXPECT_TRUE(w->destroyed);
  EXPECT_TRUE(log.contains("DEBUG stopping ..."));
  EXPECT_TRUE(waitForRelease()) << "the posted stop closure did not let go of the window";
}

TEST(Lifecycle, StopFromAnotherThreadEndsRunAndLetsGoOfTheWindow) {
  startFixture();
  ASSERT_TRUE(waitForPageFunction(rendererWindow()->web_view, "tilvane.call"));
  auto fired = std::make_shared<bool>(false);
  watchdog(fired);
  std::promise<void> looping;
  desktop::evalJs("0");  // any posted step proves the loop is running
  // The main context is not iterated before run, so the promise is fulfilled from inside the loop
  // and the stopper cannot stop too early.
  webview::dispatch(rendererWindow(), [&] { looping.set_value(); });
  std::thread stopper([&] {
    looping.get_future().wait();
    stopDesktop();
    stopDesktop();  // finds no window when it runs
  });
  LogCapture log;
  run();
  stopper.join();
  EXPECT_FALSE(*fired);
  EXPECT_EQ(rendererWindow(), nullptr);
  // Two lines belong to the stopper's calls. The third is logged without a call from the test, as
  // in ClosingTheWindowEndsRun.
  EXPECT_EQ(log.count("DEBUG stopping ..."), 3u);

  // With rendererWindow() null the operations must be idle again, even before the release of the
  // record has been confirmed.
  const auto drains = webview::scheduledDrains();
  callEveryOperation();
  EXPECT_EQ(webview::scheduledDrains(), drains);
  EXPECT_TRUE(waitForRelease());
}

// A stop ends the loop also while the page's file chooser is open: the
// chooser is closed as Escape would close it.
TEST(Lifecycle, StopClosesAnOpenFileChooserAndEndsRun) {
  startFixture();
  WebKitWebView* view = rendererWindow()->web_view;
  ASSERT_TRUE(waitForPageFunction(view, "tilvane.call"));
  // The input covers the whole page so that the click at 40, 40 hits it. WebKit opens a chooser
  // only for a user action, hence a real click and not a call of click() in the script.
  pageValue(view, "const input = document.createElement('input'); input.type = 'file';"
                  " input.style = 'position:fixed;inset:0;width:100%;height:100%;z-index:9';"
                  " document.body.append(input); window.cancelled = false;"
                  " input.addEventListener('cancel', () => { cancelled = true; }); 0");
  DialogWatchdog dialogs;  // a chooser left open fails the test instead of hanging it
  auto fired = std::make_shared<bool>(false);
  watchdog(fired);
  auto stopped = std::make_shared<bool>(false);
  // Once the chooser shows, another thread stops.
  g_timeout_add(50, +[](gpointer data) -> gboolean {
    // Polls every 50 ms from the loop that run iterates, the same loop that has to show the
    // chooser.
    if (openDialogs().empty()) return G_SOURCE_CONTINUE;
    // The join blocks the GUI thread until stop returns, so stop may only post its work; waiting
    // for the loop here would deadlock.
    std::thread([] { stop(); }).join();
    *static_cast<bool*>(data) = true;
    return G_SOURCE_REMOVE;
  }, stopped.get());
  xdotoolAsync({"mousemove", "--window", windowXid(rendererWindow()->window), "40", "40", "click", "1"});
  run();
  EXPECT_TRUE(*stopped) << "no chooser opened";
  EXPECT_FALSE(*fired) << "the loop did not end on the stop";
  EXPECT_TRUE(openDialogs().empty());
  EXPECT_TRUE(waitForRelease());
}

// The swapped connection passes the counter as the first argument, so one callback fits signals of
// different signatures; it ignores whatever else they pass.
int connectCounter(gpointer instance, const char* signal, int* counter) {
  g_signal_connect_swapped(instance, signal, G_CALLBACK(+[](int* c) { ++*c; }), counter);
  return 0;
}

// The window's widgets outlive its record: after the record is freed, no
// signal of theirs may reach it (AddressSanitizer watches this test).
TEST(Lifecycle, AStopWhileClosuresAreQueuedFreesTheRecordAndSilencesItsSignals) {
  startFixture();
  Webview w = rendererWindow();
  // These references keep the widgets alive once the record is gone. They are taken while w is
  // still valid and given back at the end of the test.
  GtkWidget* window = GTK_WIDGET(g_object_ref(w->window));
  WebKitWebView* view = WEBKIT_WEB_VIEW(g_object_ref(w->web_view));
  ASSERT_TRUE(waitForPageFunction(view, "tilvane.call"));

  // Holds the four threads back until all have been created, so that their posts overlap.
  std::atomic<bool> go{false};
  std::vector<std::thread> posters;
  for (int t = 0; t < 4; ++t)
    posters.emplace_back([&, t] {
      while (!go) std::this_thread::yield();
      for (int i = 0; i < 200; ++i) {
        callJs("tick", std::to_string(i));
        desktop::evalJs("window.n = (window.n || 0) + 1;");
        setMinSize(300 + i, 200);
        // One thread stops halfway, after its 101st round, so posts come before, during and after
        // the stop. In all there are 4 * 200 * 3 = 2400 calls, and those that find no window must
        // do nothing.
        if (t == 0 && i == 100) stopDesktop();
      }
    });
  go = true;
  auto fired = std::make_shared<bool>(false);
  watchdog(fired);
  run();
  // The posters may still be busy when run returns. They are joined before the release is awaited,
  // so no late call can overlap with the checks below.
  for (auto& p : posters) p.join();
  EXPECT_FALSE(*fired);
  ASSERT_TRUE(waitForRelease());

  // The test's own handlers prove that the widgets still emit their signals; without them, silence
  // could just mean that nothing was sent.
  int messages = 0, loads = 0, destroys = 0;
  StdoutCapture out;
  g_signal_connect_swapped(webkit_web_view_get_user_content_manager(view),
                           "script-message-with-reply-received::external", G_CALLBACK(+[](int* c) -> gboolean {
                             ++*c;
                             // FALSE leaves the message unhandled, so this counter does not keep
                             // it from other handlers.
                             return FALSE;
                           }),
                           &messages);
  g_signal_connect(view, "load-changed",
                   G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent e, int* c) {
                     // The signal comes for several stages of one load; counting the last gives
                     // one per page.
                     if (e == WEBKIT_LOAD_FINISHED) ++*c;
                   }),
                   &loads);
  connectCounter(window, "destroy", &destroys);

  pageValue(view, "window.external.invoke('late'); 0");
  EXPECT_TRUE(waitUntil([&] { return messages == 1; }));
  webkit_web_view_load_uri(view, "data:text/html,<p>again</p>");
  EXPECT_TRUE(waitUntil([&] { return loads == 1; }));
  // Destroying emits the signal before the call returns, so the count is checked without a wait.
  // The extra reference keeps the object valid until the unref below.
  gtk_widget_destroy(window);
  EXPECT_EQ(destroys, 1);
  EXPECT_TRUE(out.lines().empty()) << "a message reached the freed window";
  g_object_unref(view);
  g_object_unref(window);
}

TEST(Lifecycle, TheLoopCheckRunsOnTheGuiThreadAndItsErrorEndsRun) {
  startFixture();
  const auto gui = std::this_thread::get_id();
  int calls = 0;
  bool onGui = true;
  // Two calls return and the third throws. The error has to leave the loop and come out of run on
  // this thread, and a count that stays at 3 shows that the check is not called again.
  setLoopCheck([&] {
    onGui = onGui && std::this_thread::get_id() == gui;
    if (++calls == 3) throw std::runtime_error("interrupted");
  });
  auto fired = std::make_shared<bool>(false);
  watchdog(fired);
  try {
    run();
    ADD_FAILURE() << "run returned without the loop check's error";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "interrupted");
  }
  // The check refers to locals of this test, so it must be removed before they go.
  setLoopCheck(nullptr);
  EXPECT_FALSE(*fired);
  EXPECT_EQ(calls, 3);
  EXPECT_TRUE(onGui);
  EXPECT_TRUE(waitForRelease());
}

// The stub of a later window must still reach the native side, although the
// one-shot guard script was spent on the first.
TEST(Lifecycle, AWindowOpenedAfterAStopTalksToTheNativeSide) {
  add("echoAndModify", OneStringHandler([](const std::string& v) { return v + "!"; }));
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    startFixture();
    Webview w = rendererWindow();
    // A start while a window is open must keep the same record; the equal pointer shows it.
    startDesktop(fixturePath("bridge.html"), "same window", 400, 300, true, false, false);
    EXPECT_EQ(rendererWindow(), w) << "a second start replaced the window";
    ASSERT_TRUE(waitForPageFunction(w->web_view, "tilvane.call"));
    pageValue(w->web_view,
              "tilvane.call(JSON.stringify({request: 'echoAndModify', data: ['r'], requestId: 1})); 0");
    // The handler turns "r" into "r!", and 114 and 33 are the character codes of those two, so the
    // reply arrived intact.
    EXPECT_TRUE(waitUntil([&] { return pageValue(w->web_view, "JSON.stringify(log)") ==
                                       R"([{"kind":"apply","id":1,"text":"r!","codes":[114,33]}])"; }));
    // No run is active here: the stop has to take effect while waitForRelease waits, or the next
    // round would find the old window.
    stopDesktop();
    EXPECT_TRUE(waitForRelease());
  }
}

}  // namespace
}  // namespace tilvane::test

namespace tilvane::test {
namespace {

// The facade picks a data URL for an inlined page and a file otherwise, which
// the window shows from its app scheme; either way the page must come up and
// reach the native side.
TEST(Lifecycle, InlinedPagesShowFromADataUrlAndOthersFromTheAppScheme) {
  ScratchDir dir;
  const std::string page = readAll(fixturePath("bridge.html"));
  writeAll("inlined.html", page);
  add("echoAndModify", OneStringHandler([](const std::string& v) { return v; }));
  struct Case {
    std::string index;
    std::string uriStart;
    std::string uriEnd;
  };
  const std::string inlined = (dir.path() / "inlined.html").string();
  const std::string fixture = fixturePath("bridge.html");
  // The first two cases name the same file and differ only in the query, which alone moves the
  // page from the data URL to the app scheme. The query must survive in the address.
  for (const Case& c : {Case{inlined, "data:text/html;base64, ", ""},
                        Case{inlined + "?x=1", "tilvane-app://app/inlined.html", "?x=1"},
                        Case{fixture + "?x=1", "tilvane-app://app/bridge.html", "?x=1"}}) {
    SCOPED_TRACE(c.index);
    startDesktop(c.index, "urls", 400, 300, true, false, false);
    ASSERT_NE(rendererWindow(), nullptr);
    WebKitWebView* view = rendererWindow()->web_view;
    ASSERT_TRUE(waitForPageFunction(view, "tilvane.call"));
    const std::string uri = webkit_web_view_get_uri(view);
    // A data URL holds the whole page, so the failure message is cut to 80 characters.
    EXPECT_TRUE(uri.starts_with(c.uriStart)) << uri.substr(0, 80);
    EXPECT_TRUE(uri.ends_with(c.uriEnd)) << uri;
    pageValue(view, "tilvane.call(JSON.stringify({request: 'echoAndModify', data: ['u'], requestId: 2})); 0");
    // While the log is empty the expression gives "0" instead of failing on a missing entry, so
    // the wait can go on polling.
    EXPECT_TRUE(waitUntil([&] { return pageValue(view, "String(log.length && log[0].text)") == "u"; }));
    // Each window must be gone before the next start, which would otherwise keep it and its old
    // page.
    stopDesktop();
    EXPECT_TRUE(waitForRelease());
  }
}

}  // namespace
}  // namespace tilvane::test
