// Desktop mode on a machine without a display, and the reply scripts.
#include <cstdlib>

#include "desktop/webview.hpp"
#include "desktop/webviewRenderer.hpp"
#include "testSupport.hpp"
#include "tilvane/tilvane.hpp"

namespace tilvane::test {
namespace {

// Exercises the desktop functions in a process whose environment names no display, and checks the
// scripts that carry replies to the page. The fixture clears both variables once, before its first
// test, and they stay unset afterwards. The reply script test compares plain strings, so it does
// without the fixture.
class NoDisplay : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ::unsetenv("DISPLAY");
    ::unsetenv("WAYLAND_DISPLAY");
  }
};

TEST_F(NoDisplay, NothingIsCreatedAndStartingTheDesktopSaysWhy) {
  EXPECT_FALSE(desktop::uiAvailable());
  EXPECT_EQ(webview::newWebView("t", "", 100, 100, true, false), nullptr);
  EXPECT_EQ(webview::liveCount(), 0u);
  EXPECT_FALSE(desktop::runDesktop("", "t", 100, 100, true, false, false));
  EXPECT_EQ(desktop::getInstance()->webView, nullptr);

  ScratchDir dir;
  writeAll("index.html", "<p>page</p>");
  LogCapture log;
  // The page exists, so the error line has to come from the missing display and not from a missing
  // file.
  startDesktop((dir.path() / "index.html").string(), "t", 100, 100, true, false, false);
  bool namedCause = false;
  for (const auto& line : log.lines())
    namedCause = namedCause || (line.starts_with("ERROR ") && line.find("no display") != std::string::npos);
  EXPECT_TRUE(namedCause);

  // With no window this has to return by itself; a loop started here would hang the test.
  desktop::runWebview();
  EXPECT_TRUE(log.contains("DEBUG stopping ..."));
  EXPECT_EQ(selectFileDialog(""), "");
  EXPECT_EQ(selectFolderDialog(""), "");
  setFullscreen();
  setColor(255, 255, 255, 255);
  setIcon("icon.png");
  setMinSize(1, 1);
  setMaxSize(1, 1);
  setBorderless(true);
  focus();
  stop();
  callJs("f", "x");
  EXPECT_EQ(webview::scheduledDrains(), 0u);
}

TEST_F(NoDisplay, ASizeBeyond32BitsIsRefusedBeforeGtkIsTouched) {
  // The low 32 bits of both sizes are zero, so a plain narrowing would turn them into 0 unnoticed.
  // The throw also shows that the range check precedes the display check, which would return
  // nullptr.
  EXPECT_THROW(webview::newWebView("t", "", std::int64_t{1} << 32, 10, true, false),
               std::out_of_range);
  EXPECT_THROW(webview::newWebView("t", "", 10, -(std::int64_t{1} << 40), true, false),
               std::out_of_range);
}

TEST(ReplyScript, RepliesBecomeSingleQuotedLiteralsByteByByte) {
  // Bytes from space to ~ stay as they are, apart from the quotes and the backslash, which gain a
  // backslash. Others become \x and two uppercase digits, so é, two bytes in UTF-8, gives two
  // escapes.
  const std::vector<std::pair<std::string, std::string>> cases{
      {"'abc' modified by back-end", R"('\'abc\' modified by back-end')"},
      {"a\nb", R"('a\x0Ab')"},
      {"caf\xC3\xA9", R"('caf\xC3\xA9')"},
      {"say \"hi\"", R"('say \"hi\"')"},
      {"back\\slash", R"('back\\slash')"},
      {std::string("\0\x1F\x7F ~", 5), R"('\x00\x1F\x7F ~')"},
      {"", "''"},
  };
  for (const auto& [reply, literal] : cases) EXPECT_EQ(desktop::encodeReply(reply), literal);
  EXPECT_EQ(desktop::applyResponseScript("7", "'abc' modified by back-end"),
            R"(window.ui.applyResponse(7,'\'abc\' modified by back-end');)");
  EXPECT_EQ(desktop::rejectResponseScript("8"), "window.ui.rejectResponse(8);");
}

}  // namespace
}  // namespace tilvane::test
