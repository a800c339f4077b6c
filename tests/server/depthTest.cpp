// Hostile input over HTTP and "/ws": deep JSON, handlers that throw what no
// boundary expects, and pushed text that must stay one JSON message.
#include <gtest/gtest.h>

#include "servedFixture.hpp"

namespace tilvane::test {
namespace {

// Adds one handler that returns its JSON as text and two that throw. The tests share one client,
// so a good request after a bad one also shows that the connection survived.
class HostileInput : public ServedFixture {
 protected:
  void SetUp() override {
    ServedFixture::SetUp();
    add("whole", JsonHandler([](const Json& v) { return v.dump(); }), "");
    // An int is not derived from std::exception, so a catch of that type would miss it.
    add("throwsInt", NoArgHandler([]() -> std::string { throw 42; }));
    // The byte 0xFF cannot occur in UTF-8, so this text cannot go into a JSON reply as it is.
    add("throwsBytes", NoArgHandler([]() -> std::string { throw std::runtime_error("disk \xff on fire"); }));
    startServer();
    client_.emplace(server_->port());
  }

  Response post(const std::string& body) {
    return client_->send(makeRequest(http::verb::post, "/api", body));
  }
};

TEST_F(HostileInput, DeepJsonIsAnInvalidRequestAndTheServerGoesOn) {
  const std::size_t limit = tilvaneSettings.maxJsonDepth;
  const auto nested = [](std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  // The request object around the data counts as a level too: limit - 1 arrays inside it reach
  // exactly the limit, and limit arrays, the first refused depth below, are one too many.
  const std::string atLimit = nested(limit - 1);
  Response ok = post(requestBody("whole", atLimit));
  EXPECT_EQ(ok.result_int(), 200);
  EXPECT_EQ(ok.body(), atLimit);
  // About 100 KB, far below the body limit: it ended the process.
  for (const std::size_t depth : {limit, std::size_t{50'000}}) {
    Response refused = post(requestBody("whole", nested(depth)));
    EXPECT_EQ(refused.result_int(), 500) << depth;
    EXPECT_EQ(refused.body(), R"({"error":"500","value":"request doesn't contain valid json"})");
  }
  EXPECT_EQ(post(requestBody("echoAndModify", R"(["abc"])")).body(), "'abc' modified by back-end");
}

TEST_F(HostileInput, AHandlerThrowingANonStandardValueGetsTheServerErrorReply) {
  Response reply = post(requestBody("throwsInt", "null"));
  EXPECT_EQ(reply.result_int(), 500);
  EXPECT_EQ(reply.body(),
            R"({"error":"500","value":"server error: the request handler failed with an unknown error"})");
  // Same connection: it was answered, not dropped.
  EXPECT_EQ(post(requestBody("echoAndModify", R"(["abc"])")).result_int(), 200);
}

TEST_F(HostileInput, AnErrorTextThatIsNotUtf8IsAnsweredWithTheBytesReplaced) {
  Response reply = post(requestBody("throwsBytes", "null"));
  EXPECT_EQ(reply.result_int(), 500);
  // The one bad byte becomes the three bytes EF BF BD, which encode U+FFFD, the replacement
  // character; the text around it is kept.
  EXPECT_EQ(reply.body(), "{\"error\":\"500\",\"value\":\"server error: disk \xEF\xBF\xBD on fire\"}");
  EXPECT_EQ(post(requestBody("echoAndModify", R"(["abc"])")).result_int(), 200);
}

TEST_F(HostileInput, PushedCallsArriveAsOneJsonMessage) {
  WsClient page(server_->port());
  // Waits until the server counts the page, since a push made before that could miss it.
  ASSERT_TRUE(eventually([&] { return post(requestBody("countPages")).body() == "1"; }));
  // The second name would close its own string if it were pasted in unescaped, giving
  // {"function":"f","args":[],"x":"",...: valid JSON, but a call to another function.
  const std::pair<std::string, std::string> calls[] = {
      {"show", "line\nbreak\ttab \"quote\" \\ </script> \u2028 \u00e9"},
      {R"(f","args":[],"x":")", "x"},
  };
  for (const auto& [name, text] : calls) {
    // From another thread, as an application's worker would.
    std::thread([&, name = name, text = text] { callJs(name, text); }).join();
    const std::string message = page.read();
    // The parsed values are compared, not the text, so any valid escaping passes; parsing would
    // throw if anything followed the first JSON value.
    EXPECT_EQ(Json::parse(message), (Json{{"function", name}, {"args", {text}}})) << message;
  }
}

}  // namespace
}  // namespace tilvane::test
