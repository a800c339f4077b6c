// Calls into the page arrive in the order they were made: before the first
// load has finished, from its load listener, and in a burst.
#include <thread>

#include "rendererFixture.hpp"
#include "testSupport.hpp"

namespace tilvane::test {
namespace {

class PushOrder : public ::testing::Test {
 protected:
  void SetUp() override {
    // Each request starts a thread that calls the page `count` times.
    add("push", DeferredHandler([this](const Json& data, Reply reply) {
          const std::string name = data.at(0).get<std::string>();
          const int count = data.at(1).get<int>();
          threads_.emplace_back([name, count] { pushAll(name, count); });
          reply.resolve("");
        }));
  }
  void TearDown() override {
    for (auto& t : threads_) t.join();
    threads_.clear();
  }

  static void pushAll(const std::string& name, int count) {
    for (int i = 0; i < count; ++i) callJs(name, std::to_string(i));
  }

  static Json numbers(int count) {
    Json v = Json::array();
    for (int i = 0; i < count; ++i) v.push_back(std::to_string(i));
    return v;
  }

  // The calls of `name` once `count` have arrived.
  static Json seen(WebKitWebView* view, const std::string& name, int count) {
    Json got;
    EXPECT_TRUE(waitUntil([&] {
      got = pageJson(view, "seen." + name);
      return got.size() >= static_cast<std::size_t>(count);
    }, 30s)) << name << ": " << got.size() << " of " << count;
    return got;
  }

  std::vector<std::thread> threads_;
};

TEST_F(PushOrder, CallsReachThePageInTheOrderTheyWereMade) {
  // The first load races the calls: a few windows give each side its chance.
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE("window " + std::to_string(round));
    startDesktop(fixturePath("pushOrder.html"), "push order", 400, 300, true, false, false);
    ASSERT_NE(rendererWindow(), nullptr);
    WebKitWebView* view = rendererWindow()->web_view;
    ASSERT_TRUE(waitForPageFunction(view, "window.ui.callFunction"));
    EXPECT_EQ(seen(view, "early", 200), numbers(200));
    EXPECT_EQ(seen(view, "onload", 20), numbers(20));
    if (round == 0) {
      threads_.emplace_back([] { pushAll("burst", 10000); });
      EXPECT_EQ(seen(view, "burst", 10000), numbers(10000));
    }
    TearDown();
    stopDesktop();
    ASSERT_TRUE(waitForRelease());
  }
}

}  // namespace
}  // namespace tilvane::test
