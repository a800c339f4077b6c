// HTTP and WebSocket clients for the server tests, every wait bounded. Their
// asynchronous code lives in testClients.cpp, compiled once: instantiated in
// every test file, it took most of each file's build time.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/system/error_code.hpp>

namespace tilvane::test {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using namespace std::chrono_literals;

inline constexpr auto waitLimit = 10s;

using Response = http::response<http::string_body>;

http::request<http::string_body> makeRequest(http::verb verb, std::string target, std::string body = {},
                                             std::string host = "127.0.0.1");

// One keep-alive HTTP connection to the server under test.
class HttpClient {
 public:
  explicit HttpClient(unsigned short port);
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  Response send(http::request<http::string_body> request);
  // Writes raw bytes and reads one response.
  Response sendRaw(std::string bytes);
  // Reads everything until the server closes, as text.
  std::string sendRawUntilClose(std::string bytes);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// One page's WebSocket on "/ws". A refused handshake throws
// boost::system::system_error from the constructor.
class WsClient {
 public:
  struct Options {
    std::string host = "127.0.0.1";
    std::optional<std::string> origin;
    std::optional<std::string> subprotocol;
  };

  explicit WsClient(unsigned short port);
  WsClient(unsigned short port, Options options);
  ~WsClient();
  WsClient(const WsClient&) = delete;
  WsClient& operator=(const WsClient&) = delete;

  std::string read();
  // The error that ends the next read (the server closed or refused).
  boost::system::error_code readError();
  void sendBinary(std::string bytes);
  void sendText(std::string text);
  void close();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tilvane::test
