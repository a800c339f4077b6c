// The desktop renderer showing the bridge fixture page, started through the
// facade as an application would.
#pragma once

#include "desktop/webviewRenderer.hpp"
#include "desktopSupport.hpp"
#include "tilvane/tilvane.hpp"

namespace tilvane::test {

inline Webview rendererWindow() { return desktop::getInstance()->webView; }

// Waits until a stop has let go of the window and its record is freed.
inline bool waitForRelease() {
  return waitUntil([] { return rendererWindow() == nullptr && webview::liveCount() == 0; });
}

class RendererTest : public ::testing::Test {
 protected:
  void SetUp() override {
    add("echoAndModify", OneStringHandler([](const std::string& value) {
          return "'" + value + "' modified by back-end";
        }));
    add("bytes", OneStringHandler([](const std::string& value) { return value; }));
    startDesktop(fixturePath("bridge.html"), "renderer test", 640, 480, true, false, false);
    ASSERT_NE(rendererWindow(), nullptr);
    view = rendererWindow()->web_view;
    ASSERT_TRUE(waitForPageFunction(view, "tilvane.call"));
  }
  void TearDown() override {
    stopDesktop();
    EXPECT_TRUE(waitForRelease());
  }

  // Sends `text` through tilvane.call as the page does.
  void send(const std::string& text) { pageValue(view, "tilvane.call(" + Json(text).dump() + "); 0"); }

  // The calls the page has received, once there are at least `n`.
  Json pageLog(std::size_t n) {
    Json log;
    EXPECT_TRUE(waitUntil([&] {
      log = pageJson(view, "log");
      return log.size() >= n;
    })) << "the page received " << log.size() << " calls, not " << n;
    return log;
  }

  void clearPageLog() { pageValue(view, "log.length = 0; 0"); }

  WebKitWebView* view = nullptr;
};

}  // namespace tilvane::test
