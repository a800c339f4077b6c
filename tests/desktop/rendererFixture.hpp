// The desktop renderer showing the bridge fixture page, started through the
// facade as an application would.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <vector>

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
    startDesktop(fixturePath(page()), "renderer test", 640, 480, true, false, false);
    ASSERT_NE(rendererWindow(), nullptr);
    view = rendererWindow()->web_view;
    ASSERT_TRUE(waitForPageFunction(view, "tilvane.call"));
  }
  void TearDown() override {
    stopDesktop();
    EXPECT_TRUE(waitForRelease());
  }

  // The fixture page shown: the recording one, or one with the page client.
  virtual std::string page() const { return "bridge.html"; }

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

// A request message as the page sends it through tilvane.call.
inline std::string requestMessage(int requestId, const std::string& name, const Json& data = Json::array()) {
  return Json{{"request", name}, {"data", data}, {"requestId", requestId}}.dump();
}

// The renderer with a deferred request "held" whose replies the test takes
// and settles itself.
class DeferredWindow : public RendererTest {
 protected:
  void SetUp() override {
    add("held", DeferredHandler([this](const Json&, Reply reply) {
          std::lock_guard lock(mutex_);
          held_.push_back(std::move(reply));
        }));
    RendererTest::SetUp();
  }
  void TearDown() override {
    {
      std::lock_guard lock(mutex_);
      held_.clear();
    }
    RendererTest::TearDown();
  }
  // The oldest reply not taken yet, once there is one.
  std::optional<Reply> take() {
    std::optional<Reply> reply;
    waitUntil([&] {
      std::lock_guard lock(mutex_);
      if (held_.empty()) return false;
      reply = held_.front();
      held_.erase(held_.begin());
      return true;
    });
    return reply;
  }

  std::mutex mutex_;
  std::vector<Reply> held_;
};

}  // namespace tilvane::test
