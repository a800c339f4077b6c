// Clients that try to exhaust the server's descriptors or memory, against a
// server in a child process with limits of its own.
#include <gtest/gtest.h>

#include <boost/asio/write.hpp>

#include "childServer.hpp"

namespace tilvane::test {
namespace {

class Exhaustion : public ::testing::Test {
 protected:
  ServedFolder folder_;
};

// Sockets that connect and then say nothing.
std::vector<tcp::socket> flood(asio::io_context& io, unsigned short port, int count) {
  std::vector<tcp::socket> sockets;
  for (int i = 0; i < count; ++i) sockets.push_back(rawConnection(io, port));
  return sockets;
}

TEST_F(Exhaustion, RunningOutOfDescriptorsIsWaitedOutAndClientsAreAnsweredAfterwards) {
  folder_.add("notes.txt", "notes");
  ChildServer child(folder_.indexFile(), [] {
    const rlimit low{64, 64};
    ::setrlimit(RLIMIT_NOFILE, &low);
    tilvaneSettings.headerTimeoutMs = 300;
    tilvaneSettings.idleTimeoutMs = 20'000;
  });
  asio::io_context io;
  // Kept alive between its requests, so it can ask for descriptors back.
  HttpClient owner(child.port());
  EXPECT_EQ(owner.send(makeRequest(http::verb::get, "/")).body(), "<p>index</p>");

  // Far more silent clients than descriptors: the limit is reached by the
  // server's own sockets.
  {
    auto sockets = flood(io, child.port(), 150);
    std::this_thread::sleep_for(800ms);  // several header limits pass while the flood holds
    ASSERT_TRUE(child.alive());
  }
  EXPECT_EQ(HttpClient(child.port()).send(makeRequest(http::verb::get, "/")).body(), "<p>index</p>");

  // The process's other descriptors count too: with none left at all, the
  // server waits instead of failing its accept, and goes on once they return.
  // One request through the endpoint first: the undefined-behaviour
  // sanitizer checks each dynamic type once and needs a pipe to do so, which
  // it cannot make once the handler below has taken every descriptor.
  child.call(owner, "memory");
  EXPECT_NE(child.call(owner, "hog"), "0");
  // A file that is there but cannot be opened now: the server is busy, the
  // file is not missing.
  const Response busy = owner.send(makeRequest(http::verb::get, "/notes.txt"));
  EXPECT_EQ(busy.result_int(), 503u);
  EXPECT_EQ(busy.body(), R"({"error":"503","value":"server error: Too many open files"})");
  {
    auto sockets = flood(io, child.port(), 20);
    std::this_thread::sleep_for(300ms);
    ASSERT_TRUE(child.alive());
    EXPECT_EQ(child.call(owner, "release"), "released");
  }
  EXPECT_EQ(HttpClient(child.port()).send(makeRequest(http::verb::get, "/")).body(), "<p>index</p>");
  EXPECT_TRUE(child.alive());
}

TEST_F(Exhaustion, MemoryFollowsWhatClientsSentNotWhatTheyAnnounced) {
  folder_.add("big.bin", std::string(20 * 1024 * 1024, 'b'));
  ChildServer child(folder_.indexFile(), [] {
    tilvaneSettings.headerTimeoutMs = 20'000;
    tilvaneSettings.bodyTimeoutMs = 20'000;
  });
  asio::io_context io;
  HttpClient probe(child.port());
  const ChildMemory before = child.memory(probe);

  // Held bodies: each announces 8 MiB and sends 64 KiB of it.
  constexpr int holders = 60;
  std::vector<tcp::socket> held;
  const std::string head = "POST /api HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 8388608\r\n\r\n";
  for (int i = 0; i < holders; ++i) {
    held.push_back(rawConnection(io, child.port()));
    asio::write(held.back(), asio::buffer(head + std::string(64 * 1024, ' ')));
  }
  // Unread files: each asks for 20 MiB and reads nothing.
  constexpr int readers = 10;
  for (int i = 0; i < readers; ++i) {
    held.push_back(rawConnection(io, child.port(), 4096));
    asio::write(held.back(), asio::buffer(std::string("GET /big.bin HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")));
  }
  std::this_thread::sleep_for(1s);  // the server has read what there is and filled the sockets
  const ChildMemory during = child.memory(probe);

  const long long perConnection = 1024 * 1024;  // far below 8 MiB and 20 MiB
  EXPECT_LT(during.heapBytes - before.heapBytes, (holders + readers) * perConnection)
      << "heap " << before.heapBytes << " -> " << during.heapBytes;
  EXPECT_LT((during.hwmKiB - before.rssKiB) * 1024LL, (holders + readers) * perConnection)
      << "VmRSS " << before.rssKiB << " KiB -> peak " << during.hwmKiB << " KiB";
  EXPECT_TRUE(child.alive());
}

}  // namespace
}  // namespace tilvane::test
