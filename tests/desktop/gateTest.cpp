// Only the app's own top-level page reaches native code: frames and other
// documents in the window try every way in, and a handler that must not run
// watches them.
#include "rendererFixture.hpp"
#include "testSupport.hpp"
#include "xWindow.hpp"

namespace tilvane::test {
namespace {

// Every way a script of a frame or a foreign page might reach the native
// side; it then tells the top window (or itself) that it has tried.
const std::string attackPage = R"(<!DOCTYPE html><html><body><script>
  const tried = [];
  const attempt = (what, f) => { try { f(); tried.push(what); } catch (e) { tried.push(what + ':' + e.name); } };
  const message = JSON.stringify({request: 'secret', data: [], requestId: 66});
  const invoke = JSON.stringify({scope: 'tilvane', name: 'call', args: JSON.stringify(message)});
  attempt('stub', () => tilvane.call(message));
  attempt('topStub', () => top.tilvane.call(message));
  attempt('external', () => window.external.invoke(invoke));
  attempt('topExternal', () => top.external.invoke(invoke));
  attempt('handler', () => window.webkit.messageHandlers.external.postMessage(invoke));
  attempt('event', () => document.dispatchEvent(new CustomEvent('tilvane:invoke', {detail: invoke})));
  attempt('topEvent', () => top.document.dispatchEvent(new CustomEvent('tilvane:invoke', {detail: invoke})));
  top.postMessage('tried ' + tried.join(' '), '*');
</script></body></html>)";

// A page of another origin that puts an app page where it chooses: in a
// frame of its own (?nest), or in the window's top frame (?top).
const std::string nestingPage = R"(<!DOCTYPE html><html><body><script>
  if (location.search === '?nest') {
    const f = document.createElement('iframe');
    f.src = 'tilvane-app://app/deputy.html?nested';
    document.body.append(f);
  }
  if (location.search === '?top') top.location = 'tilvane-app://app/deputy.html?top';
</script></body></html>)";

std::string jsString(const std::string& text) { return Json(text).dump(); }

std::string frameOf(const std::string& uri) {
  return "const f = document.createElement('iframe'); f.src = " + jsString(uri) + "; document.body.append(f);";
}

class GateTest : public RendererTest {
 protected:
  void SetUp() override {
    add("secret", NoArgHandler([this] {
          ++secretCalls;
          return std::string("the secret");
        }));
    RendererTest::SetUp();
    appUri = rendererWindow()->app_uri;
  }

  // The app's page still answers its own requests.
  void expectOwnPageAnswers() {
    ASSERT_TRUE(waitForPageFunction(view, "tilvane.call"));
    clearPageLog();
    send(Json{{"request", "echoAndModify"}, {"data", {"own"}}, {"requestId", 5}}.dump());
    const Json log = pageLog(1);
    EXPECT_EQ(log.at(0).at("text"), "'own' modified by back-end");
  }

  void backToTheApp() {
    if (webkit_web_view_get_uri(view) == appUri) return;
    webkit_web_view_load_uri(view, appUri.c_str());
    ASSERT_TRUE(waitUntil([&] { return webkit_web_view_get_uri(view) == appUri && !webkit_web_view_is_loading(view); }));
  }

  int secretCalls = 0;
  std::string appUri;
};

TEST_F(GateTest, NothingButTheAppsOwnTopLevelPageReachesNativeCode) {
  LocalPageServer foreign(attackPage);
  LocalPageServer nesting(nestingPage);
  const std::string evil = foreign.origin() + "/evil.html";
  const std::string srcdoc = jsString(attackPage);
  struct Case {
    std::string name;
    std::string script;       // run in the app's page
    bool framesReport;        // the attack runs in a frame that reports to the top window
    std::string opened;       // handed to the browser
    std::string droppedFrom;  // a page whose messages are dropped with a warning
    bool foreignTop = false;  // the attack is shown as the top document instead
    std::string warned;       // a line that says what was refused
    std::size_t launches = 1; // of the browser, when `opened`
  };
  const std::vector<Case> cases{
      {"data iframe", "const f = document.createElement('iframe'); f.src = 'data:text/html,' + encodeURIComponent(" + srcdoc + "); document.body.append(f);", true, "", ""},
      {"sandboxed srcdoc iframe", "const f = document.createElement('iframe'); f.sandbox = 'allow-scripts'; f.srcdoc = " + srcdoc + "; document.body.append(f);", true, "", ""},
      {"other-origin iframe", "const f = document.createElement('iframe'); f.src = " + jsString(evil) + "; document.body.append(f);", true, "", ""},
      // The browser opens only for a user action: the script runs on a click.
      {"navigation to another origin", "location.href = " + jsString(evil) + ";", false, evil, ""},
      {"link to another origin", "const a = document.createElement('a'); a.href = " + jsString(evil) + "; document.body.append(a); a.click();", false, evil, ""},
      {"window.open", "window.open(" + jsString(evil) + ");", false, evil, ""},
      {"target=_blank", "const a = document.createElement('a'); a.href = " + jsString(evil) + "; a.target = '_blank'; document.body.append(a); a.click();", false, evil, ""},
      {"twenty window.open in one click", "for (let i = 0; i < 20; ++i) window.open(" + jsString(evil) + ");", false, evil, "",
       false, "WARN the window stays on the app's page: not opening " + evil + " in the browser, as no user action asked for it since the last one"},
      {"a navigation without a user action", "location.href = " + jsString(evil) + ";", false, "", "", false,
       "WARN the window stays on the app's page: not opening " + evil + " in the browser, as no user action asked for it since the last one"},
      {"foreign document in the top frame", "", false, "", foreign.origin() + "/", true},
      {"an empty document in the top frame", "location.href = 'about:blank';", false, "", "", false,
       "WARN the window stays on the app's page: refused to show about:blank"},
      {"an app page in a frame of another origin", frameOf(nesting.origin() + "/n.html?nest"), false, "", "", false,
       "WARN the window refused to show tilvane-app://app/deputy.html?nested in a frame: the app's pages show only in"
       " frames whose every ancestor is the app's own"},
      {"a frame of another origin moves the top frame to an app page", frameOf(nesting.origin() + "/n.html?top"), false,
       "", "", false,
       "WARN the window stays on the app's page: refused to show tilvane-app://app/deputy.html?top, which a page of"
       " another origin asked for"},
  };
  OpenedUris opened;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture log;
    pageValue(view, "reports.length = 0; 0");
    if (c.foreignTop) {
      webkit_web_view_load_html(view, attackPage.c_str(), c.droppedFrom.c_str());
      const std::string warning = "WARN dropped a message to native code from " + c.droppedFrom +
                                  ": only the app's own page may send them";
      EXPECT_TRUE(waitUntil([&] { return log.count(warning) >= 1; }));
      EXPECT_TRUE(waitUntil([&] { return log.count(warning) == 6; })) << "one line per message that got that far";
      backToTheApp();
    } else if (!c.opened.empty()) {
      // Covers the page, so that the click lands on it.
      pageValue(view, "(() => { const b = document.createElement('button'); b.style = 'position:fixed;inset:0;z-index:9';"
                      " b.onclick = () => { b.remove(); " + c.script + " }; document.body.append(b); })(); 0");
      xdotoolAsync({"mousemove", "--window", windowXid(rendererWindow()->window), "40", "40", "click", "1"});
      std::vector<std::string> got;
      EXPECT_TRUE(waitUntil([&] {
        for (auto& uri : opened.take()) got.push_back(uri);
        return !got.empty() && (c.warned.empty() || log.contains(c.warned));
      }));
      waitUntil([] { return false; }, 300ms);  // nothing more comes
      for (auto& uri : opened.take()) got.push_back(uri);
      EXPECT_EQ(got, std::vector<std::string>(c.launches, c.opened));
      EXPECT_TRUE(log.contains("INFO the window stays on the app's page: opening " + c.opened + " in the browser"));
    } else {
      pageValue(view, "(() => {" + c.script + "})(); 0");
      if (c.framesReport) {
        ASSERT_TRUE(waitUntil([&] { return pageValue(view, "String(reports.length)") == "1"; }));
        EXPECT_EQ(pageValue(view, "reports[0]").rfind("tried ", 0), 0u);
      } else {
        EXPECT_TRUE(waitUntil([&] { return log.contains(c.warned); })) << c.warned;
        waitUntil([] { return false; }, 300ms);
        EXPECT_TRUE(opened.take().empty());
      }
    }
    expectOwnPageAnswers();
    EXPECT_EQ(webkit_web_view_get_uri(view), appUri);
    EXPECT_EQ(secretCalls, 0);
  }
}

// Frames of the app's own origin share their parent's script objects, the
// bridge's functions among them, as browsers define it.
TEST_F(GateTest, AnAppPageInAFrameOfTheAppsOwnReachesNativeCodeThroughItsParent) {
  pageValue(view, "(() => { " + frameOf("deputy.html?own") + " })(); 0");
  EXPECT_TRUE(waitUntil([&] { return secretCalls == 1; }));
}

}  // namespace
}  // namespace tilvane::test
