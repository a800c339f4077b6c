#include <gtest/gtest.h>

#include "core/base64.hpp"
#include "core/globals.hpp"
#include "core/json.hpp"
#include "core/paths.hpp"
#include "testSupport.hpp"

namespace tilvane {
namespace {

TEST(Settings, Defaults) {
  // A fresh process: the test program never changes these.
  TilvaneSettings s = initSettings("../dist/inlined.html", 8000, "localhost", "tilvane", 640,
                                         480, true);
  EXPECT_EQ(s.title, "tilvane");
  EXPECT_EQ(s.width, 640);
  EXPECT_EQ(s.height, 480);
  EXPECT_TRUE(s.resizable);
  EXPECT_FALSE(s.debug);
  EXPECT_TRUE(s.useGlobalToken);
  EXPECT_TRUE(s.run);
  EXPECT_EQ(s.useHttpServer, paths::isRegularFile("/.dockerenv"));

  const Core vars(s);
  ASSERT_EQ(vars.responseHttpHeader.size(), 1u);
  EXPECT_EQ(vars.responseHttpHeader[0].key, "Access-Control-Allow-Origin");
  EXPECT_EQ(vars.responseHttpHeader[0].val, "127.0.0.1");
  EXPECT_EQ(vars.storage.storageFile, "storage.json");
  EXPECT_TRUE(vars.registry.empty());
  EXPECT_TRUE(vars.page.index()->empty());
}

TEST(Base64, RoundTripsAndAcceptsTheUrlSafeAlphabet) {
  // Each pair is checked in both directions. The last row covers both special characters: the
  // bytes fb ff bf split into the six-bit values 62, 63, 62, 63, written + / + /.
  const std::pair<const char*, const char*> table[] = {
      {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foob", "Zm9vYg=="},
      {"\xfb\xff\xbf", "+/+/"},
  };
  for (const auto& [plain, encoded] : table) {
    EXPECT_EQ(base64::encode(plain), encoded);
    EXPECT_EQ(base64::decode(encoded), plain);
  }
  EXPECT_EQ(base64::decode("-_-_"), "\xfb\xff\xbf");
  EXPECT_EQ(base64::decode("Zm8"), "fo");
  // A foreign character, a blank inside the text, and lengths of 1 and 5: one character left over
  // after the groups of four carries six bits, too few for a byte.
  for (const char* bad : {"Zm9v!", "Zm 9v", "Z", "Zm9vY"}) EXPECT_THROW(base64::decode(bad), std::invalid_argument) << bad;
}

TEST(DataUrl, EncodesOnceWithTheBlankAfterTheComma) {
  EXPECT_EQ(toDataUrl("<p>hi</p>"), "data:text/html;base64, PHA+aGk8L3A+");
  EXPECT_EQ(toDataUrl(""), "data:text/html;base64, ");
  EXPECT_EQ(toDataUrl("data:text/html,x"), "data:text/html,x");
}

TEST(AbsPath, SplitsTheSuffixAndJoinsRelativePathsToTheProgramFolder) {
  const std::string base = getCurrentAppDir();
  EXPECT_EQ(base, paths::executableDir());  // the test program is not called python*
  struct Case {
    const char* in;
    std::string path;
    const char* suffix;
  } cases[] = {
      {"web/index.html?x=1", base + "/web/index.html", "?x=1"},
      {"/srv/ui/i.html#top", "/srv/ui/i.html", "#top"},
      {"a?b#c", base + "/a?b", "#c"},
      {"./web2/index.html", base + "/./web2/index.html", ""},
      {"../dist/inlined.html", base + "/../dist/inlined.html", ""},
  };
  // With both marks present the split falls at the #, so a?b#c keeps ?b in its path. The dots in
  // ./ and ../ stay in the result; nothing is normalised.
  for (const auto& c : cases) {
    const auto [path, suffix] = getAbsPath(c.in);
    EXPECT_EQ(path, c.path) << c.in;
    EXPECT_EQ(suffix, c.suffix) << c.in;
  }
}

class IndexContent : public ::testing::Test {
 protected:
  void SetUp() override { tilvaneVars->page.setIndex({}); }
  void TearDown() override {
    tilvaneVars->page.setIndex({});
    tilvaneSettings.useStaticIndexContent = false;
  }
  std::string file(const std::string& rel, const std::string& content) {
    const auto p = dir_.path() / rel;
    std::filesystem::create_directories(p.parent_path());
    test::writeAll(p, content);
    return p.string();
  }
  test::ScratchDir dir_;
};

TEST_F(IndexContent, ReadsRereadsAndRespectsTheStaticSwitch) {
  const std::string page = file("web/index.html", "<p>one</p>");
  updateIndexContent(page);
  EXPECT_EQ(*tilvaneVars->page.index(), "<p>one</p>");

  test::writeAll(page, "<p>two</p>");
  updateIndexContent(page);
  EXPECT_EQ(*tilvaneVars->page.index(), "<p>two</p>");

  tilvaneSettings.useStaticIndexContent = true;
  test::writeAll(page, "<p>three</p>");
  updateIndexContent(page);
  EXPECT_EQ(*tilvaneVars->page.index(), "<p>two</p>");
}

TEST_F(IndexContent, EmptyInlinedPageDoesNotReplaceAPageInMemory) {
  updateIndexContent(file("web/index.html", "<p>held</p>"));
  updateIndexContent(file("dist/inlined.html", ""));
  EXPECT_EQ(*tilvaneVars->page.index(), "<p>held</p>");
}

TEST_F(IndexContent, MissingOrBlankPageLeavesItEmptyAndSaysSo) {
  test::LogCapture log;
  updateIndexContent((dir_.path() / "absent.html").string());
  EXPECT_EQ(*tilvaneVars->page.index(), "");
  updateIndexContent(file("blank.html", " \n\t"));
  EXPECT_EQ(*tilvaneVars->page.index(), "");
  EXPECT_EQ(log.count("DEBUG Using default ../dist/inlined.html"), 2u);
}

// The hook receives exactly the script text, whatever the mode.
std::vector<std::string> hookCalls;
// Copies the text, so the checks do not depend on how long the caller's pointer stays valid. Calls
// pile up until a test clears hookCalls.
void hook(const char* script) { hookCalls.emplace_back(script); }

// The arguments of window.ui.callFunction(...); as the page's parser sees them.
Json callArguments(const std::string& script) {
  const std::string head = "window.ui.callFunction(", tail = ");";
  if (!script.starts_with(head) || !script.ends_with(tail)) return "not a call: " + script;
  // The brackets turn the argument list into one JSON array: callFunction("show","x") gives
  // ["show","x"].
  return Json::parse("[" + script.substr(head.size(), script.size() - head.size() - tail.size()) + "]");
}

struct QuotingCase {
  const char* what;
  std::string name;
  std::string text;
};

const QuotingCase quotingCases[] = {
    {"quote and backslash", "show", R"(say "hi" \ bye)"},
    {"empty", "show", ""},
    {"line break", "show", "line\nbreak\r\n"},
    {"tab and control", "show", "a\tb\x01"},
    {"script end", "show", "</script><script>alert(1)</script><!--"},
    {"line separators", "show", "a\u2028b\u2029c"},
    {"non-ASCII", "show", "\u00e9\u20ac\U0001F600"},
    {"hostile name", R"(f");alert(1);//)", "x"},
    {"name with line break", "a\nb\u2028", "x"},
};

TEST(CallJs, EveryTextReachesThePageAsOneStringInBothModes) {
  const bool mode = tilvaneSettings.useHttpServer;
  setCustomJsEval(hook);
  for (const bool server : {false, true}) {
    setUseServer(server);
    for (const auto& c : quotingCases) {
      hookCalls.clear();
      callJs(c.name, c.text);
      ASSERT_EQ(hookCalls.size(), 1u) << c.what;
      const std::string& script = hookCalls[0];
      EXPECT_EQ(callArguments(script), Json::array({c.name, c.text})) << c.what << ": " << script;
      // Valid JavaScript for older engines and inside an HTML script element.
      for (const char* never : {"\n", "\r", "\u2028", "\u2029", "</", "<!--"})
        EXPECT_EQ(script.find(never), std::string::npos) << c.what << ": " << script;
      // What a /ws page receives for the same call: one JSON object.
      const std::string pushed = frontendCallMessage(c.name, jsStringLiteral(c.text));
      EXPECT_EQ(Json::parse(pushed), (Json{{"function", c.name}, {"args", {c.text}}})) << c.what;
    }
  }
  setUseServer(mode);
  hookCalls.clear();
  // The argument text goes in as it stands, so 1,2 is two arguments and an empty text leaves a
  // comma behind. That comma is not valid JSON, hence the comparison with the raw script.
  callFrontendJsEscaped("add", "1,2");
  callFrontendJsEscaped("ping", "");
  setCustomJsEval(nullptr);
  EXPECT_EQ(hookCalls, (std::vector<std::string>{R"(window.ui.callFunction("add",1,2);)",
                                                 R"(window.ui.callFunction("ping",);)"}));
}

TEST(CallJs, TextThatIsNotUtf8StillMakesValidScript) {
  setCustomJsEval(hook);
  hookCalls.clear();
  callJs("show", "a\xff");
  // Done before the ASSERT, whose early return would otherwise leave the hook set for later tests.
  setCustomJsEval(nullptr);
  ASSERT_EQ(hookCalls.size(), 1u);
  EXPECT_EQ(callArguments(hookCalls[0]), Json::array({"show", "a\uFFFD"}));
}

TEST(StartHttpServer, RefusesAPortOutsideTheRangeBeforeBinding) {
  test::LogCapture log;
  const TilvaneSettings saved = tilvaneSettings;
  // Cut to 16 bits these would look valid: 84038 becomes 18502, -1 becomes 65535 and 65536 becomes
  // 0. The check has to see the full value.
  for (const std::int64_t port : {std::int64_t{84038}, std::int64_t{-1}, std::int64_t{65536}}) {
    try {
      startHttpServer("index.html", port, "127.0.0.1", true);
      ADD_FAILURE() << port;
    } catch (const std::invalid_argument& e) {
      EXPECT_EQ(std::string(e.what()), "Cannot start the HTTP server: port " + std::to_string(port) +
                                           " is outside 0-65535");
    }
  }
  for (const auto& line : log.lines()) EXPECT_FALSE(line.starts_with("DEBUG Starting internal webserver")) << line;
  // Set directly and then run: refused the same way.
  tilvaneSettings.useHttpServer = true;
  tilvaneSettings.port = 70000;
  EXPECT_THROW(run(), std::invalid_argument);
  tilvaneSettings = saved;
}

}  // namespace
}  // namespace tilvane
