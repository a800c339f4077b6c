// Native functions bound into a page, and the decoding of their messages.
#include <optional>
#include <set>
#include <vector>

#include "desktop/bind.hpp"
#include "desktopSupport.hpp"

namespace tilvane::test {
namespace {

using bind::bindProc;

// callInPage works only once probe.f is bound to a function that appends to calls, as bindProbe
// does.
class BindTest : public WindowTest {
 protected:
  // Calls probe.f(arg) from the page and waits until the native side has
  // handled it: a marker call sent after it is seen.
  void callInPage(const std::string& script) {
    // A rejected message leaves nothing in calls to wait for. Messages arrive in the order they
    // were sent, so once the marker is there the script's own message has been dealt with.
    pageValue(view(), script + "; probe.f('marker'); 0");
    // A failed assertion leaves only this helper, not the test, and so skips the pop_back, which
    // would be undefined on an empty vector.
    ASSERT_TRUE(waitUntil([&] { return !calls.empty() && calls.back() == "marker"; }));
    calls.pop_back();
  }
  void bindProbe() {
    bindProc(w, "probe", "f", [this](const std::string& value) { calls.push_back(value); });
    ASSERT_TRUE(waitForPageFunction(view(), "probe.f"));
  }
  std::vector<std::string> calls;
};

std::string invokeText(const Json& members) { return members.dump(); }

std::string notHandled(const std::string& message) {
  return "external invode:'" + message + "' not handled";
}

// Takes the expected text from the parser itself, so the cases don't depend on its wording. Text
// that parses gives "".
std::string parseErrorOf(const std::string& text) {
  try {
    [[maybe_unused]] const Json parsed = Json::parse(text);
  } catch (const std::exception& e) {
    return e.what();
  }
  return {};
}

TEST_F(BindTest, InvokeMessagesAreDecodedOrReported) {
  bindProbe();
  const std::string unknown = invokeText({{"scope", "probe"}, {"name", "nope"}, {"args", "\"x\""}});
  // This must equal the stub's own message character for character, because the report quotes the
  // message as received.
  const std::string noArgs = invokeText({{"scope", "probe"}, {"name", "f"}});
  struct Case {
    std::string script;
    std::vector<std::string> printed;
    std::optional<std::string> called;
  };
  // null calls the function with an empty string, while a number or an object is dropped without a
  // call or a printed line. With undefined the message has no args member at all, so the missing
  // key is reported, then the message. The unknown name is dumped twice: once to make the message,
  // once more to quote it as a script string.
  const std::vector<Case> cases{
      {"probe.f('h\\u00e9 \"q\" \\\\')", {}, "h\xC3\xA9 \"q\" \\"},
      {"probe.f('a\\nb\\u0001\\t/\\u001f')", {}, "a\nb\x01\t/\x1f"},
      // Members in another order, with spaces: not what the stub sends, still an invoke message.
      {"window.external.invoke('{ \"name\": \"f\", \"scope\": \"probe\", \"args\": \"\\\\\"re\\\\\"\" }')", {}, "re"},
      {"probe.f(null)", {}, ""},
      {"probe.f(5)", {}, std::nullopt},
      {"probe.f({a: 1})", {}, std::nullopt},
      {"probe.f(undefined)", {"key not found: .args", notHandled(noArgs)}, std::nullopt},
      {"window.external.invoke('hello')", {parseErrorOf("hello"), notHandled("hello")},
       std::nullopt},
      {"window.external.invoke(" + Json(unknown).dump() + ")", {notHandled(unknown)},
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    StdoutCapture out;
    callInPage(c.script);
    EXPECT_EQ(out.lines(), c.printed);
    if (c.called)
      EXPECT_EQ(calls, std::vector<std::string>{*c.called});
    else
      EXPECT_TRUE(calls.empty());
    // calls belongs to the fixture and would otherwise carry over into the next case.
    calls.clear();
  }
}

TEST_F(BindTest, AMessageThatIsNoObjectIsReportedWithItsError) {
  bindProbe();
  StdoutCapture out;
  // An array parses as JSON, so the failure comes later, when members are looked up. The test
  // requires some error text without fixing its wording.
  callInPage("window.external.invoke('[1,2]')");
  const auto lines = out.lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_FALSE(lines[0].empty());
  EXPECT_EQ(lines[1], notHandled("[1,2]"));
}

TEST_F(BindTest, BindingAgainReplacesTheFunctionAndRedefinesTheStub) {
  std::vector<std::string> first;
  bindProc(w, "probe", "f", [&](const std::string& v) { first.push_back(v); });
  ASSERT_TRUE(waitForPageFunction(view(), "probe.f"));
  // The mark sits on the first stub's function object, so it disappears once the page defines a
  // new one. Waiting for probe.f to exist would prove nothing, as it already does.
  pageValue(view(), "probe.f.mark = 1; 0");

  bindProc(w, "probe", "f", [&](const std::string& v) { calls.push_back(v); });
  ASSERT_TRUE(waitUntil([&] { return pageValue(view(), "typeof probe.f.mark") == "undefined"; }));
  callInPage("probe.f('second')");
  EXPECT_TRUE(first.empty());
  EXPECT_EQ(calls, std::vector<std::string>{"second"});
}

TEST_F(BindTest, TheGuardScriptRunsOnceBeforeTheFirstStubOfTheProcess) {
  // The guard counts its runs in the page and notes whether probe existed when it ran.
  bind::jsGtkWorkaround =
      "window.guardRuns = (window.guardRuns || 0) + 1; window.stubAtGuard = typeof probe;";
  const Webview other = webview::newWebView("second", "", 200, 200, true, false);
  ASSERT_NE(other, nullptr);

  // Both bindings of this window are posted before its page has loaded.
  bindProc(w, "probe", "f", [](const std::string&) {});
  // A second binding in the same window must not run the guard again, or guardRuns would be 2.
  bindProc(w, "probe", "g", [](const std::string&) {});
  bindProc(other, "probe", "f", [](const std::string&) {});
  EXPECT_TRUE(waitForPageFunction(view(), "probe.f"));
  EXPECT_TRUE(waitForPageFunction(view(), "probe.g"));
  EXPECT_TRUE(waitForPageFunction(other->web_view, "probe.f"));

  const std::string here = pageValue(view(), "String(window.guardRuns) + ' ' + window.stubAtGuard");
  const std::string there =
      pageValue(other->web_view, "String(window.guardRuns) + ' ' + window.stubAtGuard");
  // The stubs come with the document, so the guard already finds them.
  EXPECT_EQ(std::set<std::string>({here, there}),
            (std::set<std::string>{"1 object", "undefined undefined"}));
  // The text is emptied once used, which is what keeps later bindings from running it.
  EXPECT_TRUE(bind::jsGtkWorkaround.empty());
  webview::release(other);
}

TEST(ExternalInvokeCallback, AWindowWithoutBindingsPassesEveryTextUnchanged) {
  // Declared before the window because the callback holds a reference to it.
  std::vector<std::string> received;
  const Webview w = webview::newWebView("callback", "", 200, 200, true, false,
                                        [&](Webview, const std::string& m) { received.push_back(m); });
  ASSERT_NE(w, nullptr);
  ASSERT_TRUE(waitForPageFunction(w->web_view, "window.external.invoke"));
  StdoutCapture out;
  pageValue(w->web_view,
            "['hello', '{\"a\":1}', '', 'h\\u00e9'].forEach(t => window.external.invoke(t));"
            "window.external.invoke(5); 0");
  // Four texts from the array and the number 5, which arrives as the text "5". Even the JSON
  // object and the empty string come through as they are, with nothing printed.
  ASSERT_TRUE(waitUntil([&] { return received.size() == 5; }));
  EXPECT_EQ(received, (std::vector<std::string>{"hello", "{\"a\":1}", "", "h\xC3\xA9", "5"}));
  EXPECT_TRUE(out.lines().empty());
  webview::release(w);
  EXPECT_TRUE(waitUntil([] { return webview::liveCount() == 0; }));
}

}  // namespace
}  // namespace tilvane::test
