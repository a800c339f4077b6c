// A machine where bubblewrap cannot make its namespaces (some containers):
// the window opens all the same, without the sandbox, and says so once.
#include <filesystem>
#include <fstream>

#include "desktopSupport.hpp"
#include "testSupport.hpp"

namespace tilvane::test {
namespace {

// Puts a script named bwrap first on PATH that fails with a namespace error, then opens a window.
// The page must load, the default web context must have its sandbox off, and the only logged line
// must quote the script's error.
TEST(Sandbox, WhereBubblewrapCannotStartTheWindowOpensWithoutItAndOneWarningSaysSo) {
  ScratchDir dir;
  {
    // The block closes the file before it is run; Linux refuses to execute a file still open for
    // writing.
    std::ofstream fake("bwrap");
    fake << "#!/bin/sh\necho 'bwrap: No permissions to create new namespace' >&2\nexit 1\n";
  }
  std::filesystem::permissions(dir.path() / "bwrap", std::filesystem::perms::owner_all);
  // Copied, because setenv may invalidate the pointer getenv returned.
  const std::string path = std::getenv("PATH");
  ::setenv("PATH", (dir.path().string() + ":" + path).c_str(), 1);

  LogCapture log;
  const Webview w = webview::newWebView("no sandbox", "", 300, 200, true, false);
  ::setenv("PATH", path.c_str(), 1);
  ASSERT_NE(w, nullptr);
  EXPECT_TRUE(waitUntil([&] { return w->page_loaded == 1; }));
  EXPECT_EQ(pageValue(w->web_view, "String(document.querySelectorAll('#app').length)"), "1");
  EXPECT_FALSE(webkit_web_context_get_sandbox_enabled(webkit_web_context_get_default()));
  EXPECT_EQ(log.lines(), std::vector<std::string>{
                             "WARN the page runs without WebKit's web process sandbox: bubblewrap failed: "
                             "bwrap: No permissions to create new namespace"});
  webview::release(w);
  EXPECT_TRUE(waitUntil([] { return webview::liveCount() == 0; }));
}

}  // namespace
}  // namespace tilvane::test
