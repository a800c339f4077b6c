// Replies go out as soon as the page's message has been handled, and a burst
// of messages is still answered once each, in order, with whatever their
// handlers posted before their replies.
#include <thread>

#include "rendererFixture.hpp"
#include "testSupport.hpp"

namespace tilvane::test {
namespace {

class RepliesTest : public RendererTest {
 protected:
  void SetUp() override {
    // Posts a call into the page before its own reply.
    add("announce", OneStringHandler([](const std::string& value) {
          callJs("announced", value);
          return "reply " + value;
        }));
    // Answers, and only then calls into the page, from another thread.
    add("answerThenCall", DeferredHandler([](const Json& data, Reply reply) {
          const std::string value = data.at(0).get<std::string>();
          std::thread([&] {
            reply.resolve("reply " + value);
            callJs("announced", value);
          }).join();
        }));
    RendererTest::SetUp();
  }

  // What the page saw, as "call <arg>" / "apply <id> <text>", once it has `n` entries.
  std::vector<std::string> seen(std::size_t n) {
    std::vector<std::string> out;
    for (const Json& entry : pageLog(n)) {
      if (entry.at("kind") == "call")
        out.push_back("call " + entry.at("args").at(0).get<std::string>());
      else
        out.push_back(entry.at("kind").get<std::string>() + " " + entry.at("id").dump() + " " +
                      entry.value("text", std::string()));
    }
    return out;
  }
};

TEST_F(RepliesTest, OneAfterAnotherAndAllAtOnceEachRequestIsAnsweredOnceInOrder) {
  struct Case {
    std::string name;
    int requests;
    bool atOnce;  // all sent from one script, so WebKit hands them over together
  };
  for (const Case& c : {Case{"one", 1, false}, Case{"one after another", 40, false},
                        Case{"all at once", 300, true}}) {
    SCOPED_TRACE(c.name);
    clearPageLog();
    std::vector<std::string> expected;
    const auto message = [](int i) {
      return Json{{"request", "announce"}, {"data", {std::to_string(i)}}, {"requestId", i}}.dump();
    };
    if (c.atOnce) {
      pageValue(view, "for (let i = 1; i <= " + std::to_string(c.requests) +
                          "; ++i) tilvane.call(JSON.stringify({request: 'announce', data: [String(i)],"
                          " requestId: i})); 0");
    } else {
      for (int i = 1; i <= c.requests; ++i) {
        send(message(i));
        // The next request leaves only once this one is answered, as a page that awaits each does.
        ASSERT_TRUE(waitUntil([&] { return pageJson(view, "log").size() == 2u * i; }));
      }
    }
    for (int i = 1; i <= c.requests; ++i) {
      expected.push_back("call " + std::to_string(i));
      expected.push_back("apply " + std::to_string(i) + " reply " + std::to_string(i));
    }
    EXPECT_EQ(seen(expected.size()), expected);
    // Nothing comes twice, also not late.
    waitUntil([] { return false; }, 200ms);
    EXPECT_EQ(pageJson(view, "log").size(), expected.size());
  }
}

TEST_F(RepliesTest, ACallMadeAfterAnAnswerArrivesAfterIt) {
  constexpr int requests = 100;
  pageValue(view, "for (let i = 1; i <= " + std::to_string(requests) +
                      "; ++i) tilvane.call(JSON.stringify({request: 'answerThenCall', data: [String(i)],"
                      " requestId: i})); 0");
  std::vector<std::string> expected;
  for (int i = 1; i <= requests; ++i) {
    expected.push_back("apply " + std::to_string(i) + " reply " + std::to_string(i));
    expected.push_back("call " + std::to_string(i));
  }
  EXPECT_EQ(seen(expected.size()), expected);
}

}  // namespace
}  // namespace tilvane::test
