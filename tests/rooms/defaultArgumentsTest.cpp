// The start functions called without arguments take each one from the
// settings, read when the call is made (init's `run` excepted: false).
#include <gtest/gtest.h>

#include <cstdlib>
#include <stdexcept>
#include <string>

#include "core/globals.hpp"
#include "testSupport.hpp"
#include "tilvane/tilvane.hpp"

namespace tilvane {
namespace {

class DefaultArguments : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = tilvaneSettings;
    page_ = (scratch_.path() / "page.html").string();
    test::writeAll(page_, "<p>from the settings</p>");
    tilvaneSettings.indexHtmlFile = page_;
    tilvaneSettings.port = 4321;
    tilvaneSettings.bindAddr = "0.0.0.0";
    tilvaneSettings.run = false;
    tilvaneSettings.useStaticIndexContent = false;
    tilvaneVars->page.setIndex({});
    // Entering a loop would be a fault here: end it at its first pass.
    setLoopCheck([] { throw std::logic_error("a loop was entered"); });
  }
  void TearDown() override {
    setLoopCheck({});
    tilvaneSettings = saved_;
    tilvaneVars->staticDir.clear();
    tilvaneVars->page.setIndex({});
  }

  void expectServerPreparedFor(const std::string& page, const std::string& allowOrigin) {
    EXPECT_TRUE(tilvaneSettings.useHttpServer);
    EXPECT_EQ(tilvaneSettings.port, 4321);
    EXPECT_EQ(*tilvaneVars->page.index(), test::readAll(page));
    EXPECT_EQ(tilvaneVars->staticDir, scratch_.path().string());
    ASSERT_EQ(tilvaneVars->responseHttpHeader.size(), 1u);
    EXPECT_EQ(tilvaneVars->responseHttpHeader[0].key, "Access-Control-Allow-Origin");
    EXPECT_EQ(tilvaneVars->responseHttpHeader[0].val, allowOrigin);
  }

  test::ScratchDir scratch_;
  TilvaneSettings saved_;
  std::string page_;
};

TEST_F(DefaultArguments, StartHttpServerReadsTheSettingsAtEachCall) {
  startHttpServer();
  expectServerPreparedFor(page_, "*");

  tilvaneSettings.bindAddr = "localhost";
  startHttpServer();
  expectServerPreparedFor(page_, "http://localhost");
  EXPECT_EQ(tilvaneSettings.bindAddr, "localhost");
}

TEST_F(DefaultArguments, InitPreparesWithoutALoopEvenWhenTheSettingsSayRun) {
  tilvaneSettings.useHttpServer = true;
  tilvaneSettings.run = true;
  init();
  expectServerPreparedFor(page_, "*");
}

TEST_F(DefaultArguments, StartWithOnlyAPageTakesTheRestFromTheSettings) {
  const std::string other = (scratch_.path() / "other.html").string();
  test::writeAll(other, "<p>given</p>");
  tilvaneSettings.useHttpServer = true;
  start(other);
  expectServerPreparedFor(other, "*");
}

TEST_F(DefaultArguments, StartDesktopLoadsTheSettingsPage) {
  // No window can open without a display; the page is loaded before that.
  ::unsetenv("DISPLAY");
  ::unsetenv("WAYLAND_DISPLAY");
  tilvaneSettings.useHttpServer = true;
  startDesktop();
  EXPECT_FALSE(tilvaneSettings.useHttpServer);
  EXPECT_EQ(*tilvaneVars->page.index(), "<p>from the settings</p>");
}

}  // namespace
}  // namespace tilvane
