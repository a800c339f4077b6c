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

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include "server/server.hpp"
#include "testSupport.hpp"
#include "tilvane/tilvane.hpp"

namespace tilvane::test {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

inline constexpr auto waitLimit = 10s;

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

// Runs one client operation on the client's own event loop, bounded.
template <class T>
T runBounded(asio::io_context& io, asio::awaitable<T> op) {
  auto result = asio::co_spawn(io, std::move(op), asio::use_future);
  io.restart();
  const auto deadline = std::chrono::steady_clock::now() + waitLimit;
  while (result.wait_for(0s) != std::future_status::ready) {
    if (std::chrono::steady_clock::now() > deadline) throw std::runtime_error("client timed out");
    io.run_one_for(50ms);
  }
  return result.get();
}

using Response = http::response<http::string_body>;

inline http::request<http::string_body> makeRequest(http::verb verb, std::string target,
                                                    std::string body = {},
                                                    std::string host = "127.0.0.1") {
  http::request<http::string_body> request{verb, target, 11};
  if (!host.empty()) request.set(http::field::host, host);
  request.body() = std::move(body);
  if (verb == http::verb::post || !request.body().empty()) request.prepare_payload();
  return request;
}

// One keep-alive HTTP connection to the server under test.
class HttpClient {
 public:
  explicit HttpClient(unsigned short port) : stream_(io_) {
    runBounded(io_, connect(port));
  }

  Response send(http::request<http::string_body> request) {
    return runBounded(io_, exchange(std::move(request)));
  }

  // Writes raw bytes and reads one response.
  Response sendRaw(std::string bytes) { return runBounded(io_, exchangeRaw(std::move(bytes))); }

  // Reads everything until the server closes, as text.
  std::string sendRawUntilClose(std::string bytes) { return runBounded(io_, readAll(std::move(bytes))); }

 private:
  asio::awaitable<void> connect(unsigned short port) {
    co_await stream_.async_connect(tcp::endpoint(asio::ip::address_v4::loopback(), port),
                                   asio::use_awaitable);
  }
  asio::awaitable<Response> exchange(http::request<http::string_body> request) {
    stream_.expires_after(waitLimit);
    co_await http::async_write(stream_, request, asio::use_awaitable);
    co_return co_await read();
  }
  asio::awaitable<Response> exchangeRaw(std::string bytes) {
    stream_.expires_after(waitLimit);
    co_await asio::async_write(stream_, asio::buffer(bytes), asio::use_awaitable);
    co_return co_await read();
  }
  asio::awaitable<Response> read() {
    Response response;
    co_await http::async_read(stream_, buffer_, response, asio::use_awaitable);
    co_return response;
  }
  asio::awaitable<std::string> readAll(std::string bytes) {
    stream_.expires_after(waitLimit);
    co_await asio::async_write(stream_, asio::buffer(bytes), asio::use_awaitable);
    std::string text;
    char chunk[4096];
    for (;;) {
      auto [ec, n] = co_await stream_.async_read_some(asio::buffer(chunk),
                                                      asio::as_tuple(asio::use_awaitable));
      text.append(chunk, n);
      if (ec) break;
    }
    co_return text;
  }

  asio::io_context io_;
  beast::tcp_stream stream_;
  beast::flat_buffer buffer_;
};

// One page's WebSocket on "/ws".
class WsClient {
 public:
  struct Options {
    std::string host = "127.0.0.1";
    std::optional<std::string> origin;
    std::optional<std::string> subprotocol;
  };

  explicit WsClient(unsigned short port) : WsClient(port, Options{}) {}
  WsClient(unsigned short port, Options options) : ws_(io_) {
    runBounded(io_, open(port, std::move(options)));
  }

  std::string read() { return runBounded(io_, readText()); }
  // The error that ends the next read (the server closed or refused).
  boost::system::error_code readError() { return runBounded(io_, readFailure()); }
  void sendBinary(std::string bytes) { runBounded(io_, write(std::move(bytes), false)); }
  void sendText(std::string text) { runBounded(io_, write(std::move(text), true)); }
  void close() { runBounded(io_, closeNormally()); }

 private:
  asio::awaitable<void> open(unsigned short port, Options options) {
    auto& tcpStream = beast::get_lowest_layer(ws_);
    tcpStream.expires_after(waitLimit);
    co_await tcpStream.async_connect(tcp::endpoint(asio::ip::address_v4::loopback(), port),
                                     asio::use_awaitable);
    ws_.set_option(websocket::stream_base::decorator([options](websocket::request_type& req) {
      if (options.origin) req.set(http::field::origin, *options.origin);
      if (options.subprotocol) req.set(http::field::sec_websocket_protocol, *options.subprotocol);
    }));
    co_await ws_.async_handshake(options.host, "/ws", asio::use_awaitable);
  }
  asio::awaitable<std::string> readText() {
    beast::get_lowest_layer(ws_).expires_after(waitLimit);
    beast::flat_buffer buffer;
    co_await ws_.async_read(buffer, asio::use_awaitable);
    co_return beast::buffers_to_string(buffer.data());
  }
  asio::awaitable<boost::system::error_code> readFailure() {
    beast::get_lowest_layer(ws_).expires_after(waitLimit);
    beast::flat_buffer buffer;
    auto [ec, n] = co_await ws_.async_read(buffer, asio::as_tuple(asio::use_awaitable));
    co_return ec;
  }
  asio::awaitable<void> write(std::string bytes, bool text) {
    ws_.text(text);
    co_await ws_.async_write(asio::buffer(bytes), asio::use_awaitable);
  }
  asio::awaitable<void> closeNormally() {
    beast::get_lowest_layer(ws_).expires_after(waitLimit);
    co_await ws_.async_close(websocket::close_code::normal, asio::use_awaitable);
  }

  asio::io_context io_;
  websocket::stream<beast::tcp_stream> ws_;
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
