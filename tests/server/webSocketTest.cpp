#include <gtest/gtest.h>

#include <thread>

#include "servedFixture.hpp"

namespace tilvane::test {
namespace {

class WebSocket : public ServedFixture {
 protected:
  void SetUp() override {
    ServedFixture::SetUp();
    startServer();
    client_.emplace(server_->port());
  }

  std::string call(const std::string& name, const std::string& data = "[]") {
    return client_->send(makeRequest(http::verb::post, "/api", requestBody(name, data))).body();
  }
  // A page's handshake completes on its side before the server has added
  // it to its pages.
  bool serverHasPages(int count) {
    return eventually([&] { return call("countPages") == std::to_string(count); });
  }
};

TEST_F(WebSocket, EveryOpenPageGetsThePushAndClosedPagesAreDropped) {
  // Which of three pages close before the push: first, last, neighbours, all.
  const std::vector<std::vector<int>> closings = {{0}, {2}, {0, 1}, {1, 2}, {0, 2}, {0, 1, 2}};
  for (const auto& closing : closings) {
    SCOPED_TRACE(::testing::PrintToString(closing));
    std::vector<std::unique_ptr<WsClient>> pages;
    for (int i = 0; i < 3; ++i) pages.push_back(std::make_unique<WsClient>(port()));
    ASSERT_TRUE(serverHasPages(3));
    for (int i : closing) pages[i]->close();

    EXPECT_EQ(call("pushNow", R"(["say \"hi\" \\ there"])"), "pushed");
    for (int i = 0; i < 3; ++i) {
      if (std::find(closing.begin(), closing.end(), i) != closing.end()) continue;
      EXPECT_EQ(pages[i]->read(), R"({"function":"showPush","args":["say \"hi\" \\ there"]})") << i;
    }
    EXPECT_EQ(call("countPages"), std::to_string(3 - closing.size()));

    // The rest go away without a close handshake; the server learns of it
    // when it reads their end of stream.
    for (auto& page : pages) page.reset();
    EXPECT_TRUE(eventually([&] {
      call("pushNow", R"(["gone"])");
      return call("countPages") == "0";
    }));
  }
}

TEST_F(WebSocket, PushesFromOtherThreadsArePostedOntoTheLoop) {
  WsClient first(port()), second(port());
  ASSERT_TRUE(serverHasPages(2));
  std::vector<std::thread> callers;
  for (int i = 0; i < 4; ++i)
    callers.emplace_back([i] { callFrontendJsEscaped("add", std::to_string(i) + ",2"); });
  for (auto& t : callers) t.join();

  std::multiset<std::string> got[2];
  for (int i = 0; i < 4; ++i) {
    got[0].insert(first.read());
    got[1].insert(second.read());
  }
  const std::multiset<std::string> expected{R"({"function":"add","args":[0,2]})",
                                            R"({"function":"add","args":[1,2]})",
                                            R"({"function":"add","args":[2,2]})",
                                            R"({"function":"add","args":[3,2]})"};
  EXPECT_EQ(got[0], expected);
  EXPECT_EQ(got[1], expected);

  callFrontendJsEscaped("ping", "");
  EXPECT_EQ(first.read(), R"({"function":"ping","args":[]})");
}

TEST_F(WebSocket, TextFromThePageIsLoggedAndChangesNothing) {
  LogCapture log;
  WsClient page(port());
  ASSERT_TRUE(serverHasPages(1));
  page.sendText("hello");
  ASSERT_TRUE(eventually([&] { return log.contains("INFO Received packet: hello"); }));
  call("pushNow", R"(["after"])");
  EXPECT_EQ(page.read(), R"({"function":"showPush","args":["after"]})");
}

// A tab that closes often drops its socket without a close frame: nothing
// is wrong, and nothing is printed above DEBUG.
TEST_F(WebSocket, APageThatDropsItsSocketIsLoggedAtDebugOnly) {
  LogCapture log;
  ::testing::internal::CaptureStdout();
  {
    WsClient page(port());
    ASSERT_TRUE(serverHasPages(1));
  }
  ASSERT_TRUE(eventually([&] { return call("countPages") == "0"; }));
  const std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_FALSE(hasLineStarting(out, "Socket error: ")) << out;
  const auto lines = log.lines();
  EXPECT_TRUE(std::any_of(lines.begin(), lines.end(),
                          [](const std::string& line) { return line.starts_with("DEBUG Socket error: "); }));
}

TEST_F(WebSocket, RefusesSubprotocolsAndBinaryMessages) {
  ::testing::internal::CaptureStdout();
  try {
    WsClient(port(), {.subprotocol = "chat"});
    ADD_FAILURE() << "a subprotocol must be refused";
  } catch (const boost::system::system_error& e) {
    EXPECT_EQ(e.code(), websocket::error::upgrade_declined);
  }

  WsClient binary(port());
  binary.sendBinary("\x01\x02");
  EXPECT_TRUE(binary.readError()) << "the server ends the session";
  call("pushNow", R"(["x"])");
  EXPECT_EQ(call("countPages"), "0");
  const std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_TRUE(hasLineStarting(out, "Socket tried to use an unknown protocol: ")) << out;
  EXPECT_TRUE(hasLineStarting(out, "Socket error: ")) << out;
}

// Calls made before any page has connected wait for the first page, which
// gets them in order and before any later call; the bound drops the oldest.
TEST(QueuedCalls, CallsBeforeTheFirstPageArriveOnceItConnects) {
  struct Case {
    std::int64_t bound;
    int calls;
    int delivered;  // the last ones made
  };
  const std::vector<Case> cases = {{256, 3, 3}, {2, 5, 2}, {1, 1, 1}, {0, 2, 0}};
  registerTestHandlers();
  setUseGlobalToken(false);
  processRenderer().connections.clear();
  const TilvaneSettings saved = tilvaneSettings;
  ServedFolder folder;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bound);
    tilvaneSettings.maxQueuedCalls = c.bound;
    LogCapture log;
    // From another thread and before the loop runs, as a program may call.
    std::thread([&] {
      for (int i = 0; i < c.calls; ++i) callJs("early", std::to_string(i));
    }).join();
    ServerThread server(folder.indexFile());
    WsClient first(server.port());
    for (int i = c.calls - c.delivered; i < c.calls; ++i)
      EXPECT_EQ(first.read(), R"({"function":"early","args":[")" + std::to_string(i) + R"("]})");
    HttpClient client(server.port());
    const auto call = [&](const std::string& name, const std::string& data) {
      return client.send(makeRequest(http::verb::post, "/api", requestBody(name, data))).body();
    };
    ASSERT_TRUE(eventually([&] { return call("countPages", "[]") == "1"; }));
    // A later page finds none of them; later calls follow the queued ones.
    WsClient second(server.port());
    ASSERT_TRUE(eventually([&] { return call("countPages", "[]") == "2"; }));
    EXPECT_EQ(call("pushNow", R"(["later"])"), "pushed");
    EXPECT_EQ(first.read(), R"({"function":"showPush","args":["later"]})");
    EXPECT_EQ(second.read(), R"({"function":"showPush","args":["later"]})");
    std::size_t warnings = 0;
    for (const auto& line : log.lines())
      if (line.starts_with("WARN ") && line.find("calls wait for one") != std::string::npos) ++warnings;
    // One line for the burst, however many were dropped.
    EXPECT_EQ(warnings, static_cast<std::size_t>(c.bound > 0 && c.calls > c.delivered ? 1 : 0));
  }
  tilvaneSettings = saved;
}

}  // namespace
}  // namespace tilvane::test
