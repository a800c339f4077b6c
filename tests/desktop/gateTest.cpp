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

std::string jsString(const std::string& text) { return Json(text).dump(); }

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
  const std::string evil = foreign.origin() + "/evil.html";
  const std::string srcdoc = jsString(attackPage);
  struct Case {
    std::string name;
    std::string script;       // run in the app's page
    bool framesReport;        // the attack runs in a frame that reports to the top window
    std::string opened;       // handed to the browser
    std::string droppedFrom;  // a page whose messages are dropped with a warning
    bool foreignTop = false;  // the attack is shown as the top document instead
    bool click = false;       // the user clicks into the page after the script
  };
  const std::vector<Case> cases{
      {"data iframe", "const f = document.createElement('iframe'); f.src = 'data:text/html,' + encodeURIComponent(" + srcdoc + "); document.body.append(f);", true, "", ""},
      {"sandboxed srcdoc iframe", "const f = document.createElement('iframe'); f.sandbox = 'allow-scripts'; f.srcdoc = " + srcdoc + "; document.body.append(f);", true, "", ""},
      {"other-origin iframe", "const f = document.createElement('iframe'); f.src = " + jsString(evil) + "; document.body.append(f);", true, "", ""},
      {"navigation to another origin", "location.href = " + jsString(evil) + ";", false, evil, ""},
      {"link to another origin", "const a = document.createElement('a'); a.href = " + jsString(evil) + "; document.body.append(a); a.click();", false, evil, ""},
      // Without a click of the user's, WebKit blocks the window before asking.
      {"window.open on a click", "const b = document.createElement('button'); b.style = 'position:fixed;inset:0;z-index:9';"
       " b.onclick = () => { b.remove(); window.open(" + jsString(evil) + "); }; document.body.append(b);", false, evil, "", false, true},
      {"target=_blank", "const a = document.createElement('a'); a.href = " + jsString(evil) + "; a.target = '_blank'; document.body.append(a); a.click();", false, evil, ""},
      {"foreign document in the top frame", "", false, "", foreign.origin() + "/", true},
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
    } else {
      pageValue(view, "(() => {" + c.script + "})(); 0");
      if (c.click) xdotoolAsync({"mousemove", "--window", windowXid(rendererWindow()->window), "40", "40", "click", "1"});
      if (c.framesReport) {
        ASSERT_TRUE(waitUntil([&] { return pageValue(view, "String(reports.length)") == "1"; }));
        EXPECT_EQ(pageValue(view, "reports[0]").rfind("tried ", 0), 0u);
      } else {
        std::vector<std::string> got;
        EXPECT_TRUE(waitUntil([&] {
          for (auto& uri : opened.take()) got.push_back(uri);
          return !got.empty();
        }));
        EXPECT_EQ(got, std::vector<std::string>{c.opened});
        EXPECT_TRUE(log.contains("INFO the window stays on the app's page: opening " + c.opened + " in the browser"));
      }
    }
    expectOwnPageAnswers();
    EXPECT_EQ(webkit_web_view_get_uri(view), appUri);
    EXPECT_EQ(secretCalls, 0);
  }
}

}  // namespace
}  // namespace tilvane::test
