// Other threads push and stop while the server loop answers requests: the
// race finder's test (the TSan build runs it with the unit and server suites).
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>
#include <thread>

#include "core/globals.hpp"
#include "core/requestMap.hpp"
#include "tilvane/tilvane.h"

#include "../server/serverTestSupport.hpp"

namespace tilvane::test {
namespace {

// One request on a fresh connection, every step bounded: "" when the server
// is gone or does not answer in time.
std::string exchangeOnce(unsigned short port, const std::string& body) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return {};
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string response;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    const std::string request = "POST /api HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n"
                                "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
      pollfd p{fd, POLLIN, 0};
      char buf[4096];
      while (::poll(&p, 1, 2000) == 1) {
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        response.append(buf, static_cast<std::size_t>(n));
      }
    }
  }
  ::close(fd);
  return response;
}

TEST(Threads, PushesAndAStopFromOtherThreadsWhileRequestsArrive) {
  const TilvaneSettings saved = tilvaneSettings;
  ServedFolder folder;
  setUseGlobalToken(false);
  // The page below reads nothing once the stop is under way: its close
  // handshake gives up after this.
  tilvaneSettings.bodyTimeoutMs = 500;
  add("echoAndModify", OneStringHandler([](const std::string& v) { return v + " modified"; }));

  // Pushes begin before the server exists, so the renderer's first use
  // races with the loop's own.
  std::atomic<bool> pushing{true};
  std::atomic<int> pushes{0};
  std::thread pusher([&] {
    while (pushing.load()) {
      setUseServer(true);
      callJs("tick", "line\n" + std::to_string(pushes.fetch_add(1)));
      std::this_thread::sleep_for(1ms);
    }
  });

  ServerThread server(folder.indexFile());
  WsClient page(server.port());
  const Json tick = Json::parse(page.read());
  EXPECT_EQ(tick["function"], "tick");
  EXPECT_TRUE(tick["args"][0].get<std::string>().starts_with("line\n"));

  std::atomic<bool> requesting{true};
  std::atomic<int> answered{0};
  std::thread requester([&] {
    const std::string body = R"({"request":"echoAndModify","data":["abc"]})";
    while (requesting.load())
      if (exchangeOnce(server.port(), body).ends_with("\r\n\r\nabc modified")) answered.fetch_add(1);
  });
  ASSERT_TRUE(eventually([&] { return answered.load() >= 20; }));

  std::thread stopper([] { stop(); });
  EXPECT_TRUE(server.waitForEnd());
  stopper.join();
  requesting = false;
  requester.join();
  pushing = false;
  pusher.join();
  EXPECT_GT(pushes.load(), 0);
  EXPECT_EQ(exchangeOnce(server.port(), "{}"), "") << "nothing listens after the stop";
  tilvaneSettings = saved;
}

// C and Python hosts register while a loop dispatches on another thread:
// registrations, replacements and listings race with dispatches (the TSan
// build finds unguarded table access here).
TEST(Threads, RegistrationsAndListingsWhileAnotherThreadDispatches) {
  add("flip", OneStringHandler([](const std::string& v) { return "A " + v; }));
  std::atomic<bool> running{true};
  std::atomic<int> replacements{0};
  std::vector<std::thread> threads;
  threads.emplace_back([&] {  // replaces one handler over and over, C and C++
    for (int i = 0; running.load(); ++i) {
      if (i % 2)
        tilvane_add_argc_argv_rstr(
            "flip", [](int, char** argv) -> char* { return strdup(("B " + std::string(argv[1])).c_str()); },
            free, "c");
      else
        add("flip", OneStringHandler([](const std::string& v) { return "A " + v; }));
      replacements.fetch_add(1);
    }
  });
  threads.emplace_back([&] {  // adds new names
    for (int i = 0; running.load() && i < 2000; ++i)
      add("grown" + std::to_string(i), NoArgHandler([] { return std::string("g"); }));
  });
  std::atomic<int> listings{0};
  threads.emplace_back([&] {
    while (running.load()) {
      const Json listing = Json::parse(tilvaneVars->registry.listing());
      EXPECT_TRUE(listing.is_array());
      listings.fetch_add(1);
    }
  });

  const Json message = Json::parse(R"({"request":"flip","data":["x"]})");
  std::set<std::string> replies;
  // Until both handlers have answered and the others have had their turns.
  EXPECT_TRUE(eventually([&] {
    for (int i = 0; i < 50; ++i) {
      replies.insert(dispatchJsonRequest(message));
      dispatchJsonRequest(message, detail::newReply("flip", {[&](ReplyOutcome outcome) { replies.insert(outcome.text); }, nullptr}));
    }
    return replies.size() >= 2 && replacements.load() >= 200 && listings.load() >= 20;
  }));
  running = false;
  for (auto& t : threads) t.join();
  EXPECT_EQ(replies, (std::set<std::string>{"A x", "B x"}));
  for (int i = 0; i < 2000; ++i) tilvaneVars->registry.erase("grown" + std::to_string(i));
  tilvaneVars->registry.erase("flip");
}

// A registration does not pull the handler out from under a call running it:
// that call finishes with the handler it began with, the next gets the new one.
TEST(Threads, AHandlerReplacedWhileItRunsFinishesAsItBegan) {
  std::mutex mutex;
  std::condition_variable changed;
  bool entered = false, released = false;
  auto oldState = std::make_shared<std::string>("old");
  add("swapped", OneStringHandler([&, oldState](const std::string&) {
    std::unique_lock lock(mutex);
    entered = true;
    changed.notify_all();
    changed.wait_for(lock, waitLimit, [&] { return released; });
    return *oldState;
  }));
  oldState.reset();  // the table's entry holds the only reference now

  std::string firstReply;
  std::thread first([&] { firstReply = dispatchJsonRequest(Json::parse(R"({"request":"swapped","data":["x"]})")); });
  {
    std::unique_lock lock(mutex);
    ASSERT_TRUE(changed.wait_for(lock, waitLimit, [&] { return entered; }));
  }
  add("swapped", OneStringHandler([](const std::string&) { return std::string("new"); }));
  {
    std::lock_guard lock(mutex);
    released = true;
  }
  changed.notify_all();
  first.join();
  EXPECT_EQ(firstReply, "old");
  EXPECT_EQ(dispatchJsonRequest(Json::parse(R"({"request":"swapped","data":["x"]})")), "new");
  tilvaneVars->registry.erase("swapped");
}

}  // namespace
}  // namespace tilvane::test
