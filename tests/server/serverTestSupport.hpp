// Fixtures for the server tests: a served folder, a server loop on its own
// thread on an ephemeral port of 127.0.0.1, and HTTP/WebSocket clients whose
// every wait is bounded.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <thread>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket/error.hpp>
#include <boost/beast/websocket/rfc6455.hpp>

#include "server/server.hpp"
#include "testClients.hpp"
#include "testSupport.hpp"
#include "tilvane/tilvane.hpp"

namespace tilvane::test {

namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

// Waits (bounded) until `done` holds, polling.
template <class Pred>
bool eventually(Pred done, std::chrono::milliseconds limit = waitLimit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

inline bool hasLineStarting(const std::string& text, const std::string& prefix) {
  return text.starts_with(prefix) || text.find("\n" + prefix) != std::string::npos;
}

// A server loop on a thread of its own, as an application's main would run
// it: by default startHttpServer, or any start-up the test gives.
class ServerThread {
 public:
  explicit ServerThread(std::string indexFile, std::string bindAddr = "127.0.0.1",
                        std::int64_t port = 0)
      : ServerThread([=] { startHttpServer(indexFile, port, bindAddr, true); }) {}

  explicit ServerThread(std::function<void()> body) : done_(finished_.get_future()) {
    thread_ = std::thread([this, body = std::move(body)] {
      try {
        body();
        finished_.set_value();
      } catch (...) {
        finished_.set_exception(std::current_exception());
      }
    });
    const bool up = eventually([this] {
      return server::listeningPort() != 0 || done_.wait_for(0s) == std::future_status::ready;
    });
    port_ = server::listeningPort();
    if (!up || port_ == 0) {
      stop();
      throw std::runtime_error("the server did not start listening");
    }
  }
  ~ServerThread() { stop(); }
  ServerThread(const ServerThread&) = delete;
  ServerThread& operator=(const ServerThread&) = delete;

  unsigned short port() const { return port_; }
  std::thread::id threadId() const { return thread_.get_id(); }

  // Whether the loop has ended (bounded wait), rethrowing its error.
  bool waitForEnd() {
    if (done_.wait_for(waitLimit) != std::future_status::ready) return false;
    if (thread_.joinable()) thread_.join();
    done_.get();  // rethrows what ended the loop
    return true;
  }

  void stop() {
    if (!thread_.joinable()) return;
    stopHttpServer();
    if (done_.wait_for(waitLimit) != std::future_status::ready) std::abort();  // a hung loop
    thread_.join();
  }

 private:
  std::promise<void> finished_;
  std::shared_future<void> done_;
  std::thread thread_;
  unsigned short port_ = 0;
};

// A served folder with an index page, removed afterwards.
class ServedFolder {
 public:
  ServedFolder() { writeAll(scratch_.path() / "index.html", "<p>index</p>"); }
  std::string indexFile() const { return (scratch_.path() / "index.html").string(); }
  void add(const std::string& name, const std::string& content) const {
    const auto path = scratch_.path() / name;
    std::filesystem::create_directories(path.parent_path());
    writeAll(path, content);
  }
  const std::filesystem::path& path() const { return scratch_.path(); }

 private:
  ScratchDir scratch_;
};

// Resets the settings a test may change.
class ServerSettings : public ::testing::Test {
 protected:
  void SetUp() override { saved_ = tilvaneSettings; }
  void TearDown() override {
    tilvaneSettings = saved_;
    setLoopCheck(nullptr);
  }

 private:
  TilvaneSettings saved_;
};

}  // namespace tilvane::test
