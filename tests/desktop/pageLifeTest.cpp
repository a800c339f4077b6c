// The app's page across its lives: reloads, navigations within the app, and
// the loss of its web process.
#include <signal.h>

#include "desktop/bind.hpp"
#include "desktop/webview.hpp"
#include "rendererFixture.hpp"
#include "testSupport.hpp"

namespace tilvane::test {
namespace {

// The page client's request from the current document, settled.
std::string clientRequest(WebKitWebView* view, const std::string& text) {
  pageValue(view, "window.settled = null; tilvane.request('echoAndModify', " + Json(text).dump() +
                      ").then((r) => { settled = r; }, (e) => { settled = 'failed: ' + e.message; }); 0");
  std::string settled;
  EXPECT_TRUE(waitUntil([&] {
    settled = pageValue(view, "String(window.settled)");
    return settled != "null";
  })) << "the request did not settle";
  return settled;
}

// Waits until `change` has replaced the document and the new one is loaded.
bool replaceDocument(WebKitWebView* view, const std::string& change) {
  pageValue(view, "window.oldDocument = true; " + change + "; 0");
  return waitUntil([&] {
    return !webkit_web_view_is_loading(view) &&
           pageValue(view, "String(window.oldDocument === undefined && document.readyState)") == "complete";
  });
}

class ClientPageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    add("echoAndModify", OneStringHandler([](const std::string& value) {
          return "'" + value + "' modified by back-end";
        }));
    startDesktop(fixturePath("client.html"), "page life", 640, 480, true, false, false);
    ASSERT_NE(rendererWindow(), nullptr);
    view = rendererWindow()->web_view;
    // The page client, not only the stub that every document starts with.
    ASSERT_TRUE(waitForPageFunction(view, "tilvane.request"));
  }
  void TearDown() override {
    stopDesktop();
    EXPECT_TRUE(waitForRelease());
  }
  WebKitWebView* view = nullptr;
};

TEST_F(ClientPageTest, RequestsWorkAfterAReloadAndANavigationWithinTheApp) {
  std::vector<std::string> extra;
  // Bound after the load: it must reach this document and the later ones.
  bind::bindProc(rendererWindow(), "extra", "f", [&](const std::string& v) { extra.push_back(v); });
  ASSERT_TRUE(waitForPageFunction(view, "extra.f"));
  for (const std::string change : {"location.reload()", "location.href = 'client.html?again'"}) {
    SCOPED_TRACE(change);
    ASSERT_TRUE(replaceDocument(view, change));
    EXPECT_EQ(clientRequest(view, change), "'" + change + "' modified by back-end");
    pageValue(view, "extra.f('here'); 0");
    EXPECT_TRUE(waitUntil([&] { return extra.size() == 1; }));
    EXPECT_EQ(extra, std::vector<std::string>{"here"});
    extra.clear();
  }
  EXPECT_TRUE(std::string(webkit_web_view_get_uri(view)).ends_with("client.html?again"));
}

TEST_F(ClientPageTest, APageWhoseWebProcessDiesIsLoadedAgainAndAnswers) {
  LogCapture log;
  // Waits in the page far longer than any test: only the loss may end it.
  // The kill comes from a timer, which also runs inside that wait.
  bool evaluated = false;
  int killed = 0;
  webview::dispatch(rendererWindow(), [&] {
    webview::evalScript(rendererWindow(), "const t = Date.now(); while (Date.now() - t < 60000);");
    evaluated = true;
  });
  const guint poll = g_timeout_add(20, +[](gpointer k) -> gboolean {
    if (rendererWindow()->eval_pending == 0) return G_SOURCE_CONTINUE;
    *static_cast<int*>(k) = killWebProcesses();
    return G_SOURCE_REMOVE;
  }, &killed);
  EXPECT_TRUE(waitUntil([&] { return evaluated; })) << "the evaluation wait did not end";
  if (!killed) g_source_remove(poll);
  ASSERT_GE(killed, 1);
  const std::string lost = std::string("ERROR the web process of ") + rendererWindow()->app_uri +
                           " crashed; requests still pending in that page are dropped, loading the page again (1 of 3 in a row)";
  EXPECT_TRUE(waitUntil([&] { return log.contains(lost); }));
  ASSERT_TRUE(waitForPageFunction(view, "tilvane.request"));
  EXPECT_EQ(clientRequest(view, "again"), "'again' modified by back-end");
}

TEST_F(ClientPageTest, AWebProcessThatKeepsDyingEndsInAnErrorPageAndTheLoopGoesOn) {
  const auto restarts = tilvaneSettings.webProcessRestarts;
  tilvaneSettings.webProcessRestarts = 1;
  LogCapture log;
  for (int loss = 1; loss <= 2; ++loss) {
    SCOPED_TRACE(loss);
    ASSERT_TRUE(waitForPageFunction(view, "document.body.append"));
    ASSERT_GE(killWebProcesses(), 1);
    EXPECT_TRUE(waitUntil([&] { return log.lines().size() >= static_cast<std::size_t>(loss); }));
  }
  tilvaneSettings.webProcessRestarts = restarts;
  const auto lines = log.lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(lines[0].ends_with("loading the page again (1 of 1 in a row)")) << lines[0];
  EXPECT_TRUE(lines[1].ends_with("it ended too often in a row, the window shows an error page")) << lines[1];
  EXPECT_TRUE(waitUntil([&] { return pageValue(view, "document.title") == "The page stopped"; }));
  // The loop still runs: a stop ends it as usual.
  auto fired = std::make_shared<bool>(false);
  after(20s, [fired] { *fired = true; });
  stopDesktop();
  run();
  EXPECT_FALSE(*fired);
}

// A reply that was on its way to the page when its web process died must not
// settle a request of the page loaded in its place, which numbers its own
// requests from 1 again.
TEST(PageLoss, RepliesOfALostPageDoNotReachItsSuccessor) {
  add("loseThePage", NoArgHandler([] {
        Webview w = rendererWindow();
        const guint lost = w->processes_lost;
        killWebProcesses();
        waitUntil([&] { return w->processes_lost != lost; });
        waitForPageFunction(w->web_view, "tilvane.call");  // the page loaded in its place
        return std::string("stale");
      }));
  add("echoAndModify", OneStringHandler([](const std::string& v) { return v; }));
  startDesktop(fixturePath("bridge.html"), "page loss", 640, 480, true, false, false);
  ASSERT_NE(rendererWindow(), nullptr);
  WebKitWebView* view = rendererWindow()->web_view;
  ASSERT_TRUE(waitForPageFunction(view, "tilvane.call"));
  // Sent after this evaluation returns: the handler kills the process that
  // would otherwise still owe its result.
  pageValue(view, "setTimeout(() => tilvane.call(JSON.stringify({request: 'loseThePage', data: [], requestId: 1}))); 0");
  ASSERT_TRUE(waitUntil([&] { return rendererWindow()->processes_lost == 1; }));
  ASSERT_TRUE(waitForPageFunction(view, "tilvane.call"));
  pageValue(view, "tilvane.call(JSON.stringify({request: 'echoAndModify', data: ['fresh'], requestId: 2})); 0");
  Json log;
  EXPECT_TRUE(waitUntil([&] {
    log = pageJson(view, "log");
    return log.size() >= 1;
  }));
  ASSERT_EQ(log.size(), 1u) << log.dump();
  EXPECT_EQ(log.at(0).at("text"), "fresh");
  stopDesktop();
  EXPECT_TRUE(waitForRelease());
}

}  // namespace
}  // namespace tilvane::test
