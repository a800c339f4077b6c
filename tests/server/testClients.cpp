/*
 * Drives HTTP and WebSocket test clients as plain blocking calls over asynchronous sockets. Each
 * client owns an Impl with its own event loop and stream. A public call starts one Impl coroutine
 * and hands it to runBounded, which turns the loop until the coroutine ends and passes on its
 * result or its exception. Between calls the loop stands still, so nothing a server sends is
 * handled until the next call.
 */
#include "testClients.hpp"

#include <future>
#include <stdexcept>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

namespace tilvane::test {

namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

namespace {

// Runs one client operation on the client's own event loop, bounded.
template <class T>
T runBounded(asio::io_context& io, asio::awaitable<T> op) {
  // The future carries an exception of the coroutine as well as its value, so get() below rethrows
  // a refused connection or handshake to the caller.
  auto result = asio::co_spawn(io, std::move(op), asio::use_future);
  // A loop that ran out of work in the previous call counts as stopped and would run nothing more
  // until restarted.
  io.restart();
  const auto deadline = std::chrono::steady_clock::now() + waitLimit;
  while (result.wait_for(0s) != std::future_status::ready) {
    if (std::chrono::steady_clock::now() > deadline) throw std::runtime_error("client timed out");
    // Runs one handler at most and waits 50 ms at most, so the deadline is looked at again even
    // when the server stays silent.
    io.run_one_for(50ms);
  }
  return result.get();
}

}  // namespace

http::request<http::string_body> makeRequest(http::verb verb, std::string target, std::string body,
                                             std::string host) {
  http::request<http::string_body> request{verb, target, 11};
  // An empty host sends the request without a Host header.
  if (!host.empty()) request.set(http::field::host, host);
  request.body() = std::move(body);
  // Sets Content-Length from the body. A POST with an empty body still gets "Content-Length: 0",
  // while a GET without a body gets no such header.
  if (verb == http::verb::post || !request.body().empty()) request.prepare_payload();
  return request;
}

struct HttpClient::Impl {
  asio::awaitable<void> connect(unsigned short port) {
    co_await stream.async_connect(tcp::endpoint(asio::ip::address_v4::loopback(), port), asio::use_awaitable);
  }
  asio::awaitable<Response> exchange(http::request<http::string_body> request) {
    stream.expires_after(waitLimit);
    co_await http::async_write(stream, request, asio::use_awaitable);
    co_return co_await read();
  }
  asio::awaitable<Response> exchangeRaw(std::string bytes) {
    stream.expires_after(waitLimit);
    co_await asio::async_write(stream, asio::buffer(bytes), asio::use_awaitable);
    co_return co_await read();
  }
  asio::awaitable<Response> read() {
    Response response;
    // Bytes read past this response stay in the member buffer, where the next read on the
    // connection finds them.
    co_await http::async_read(stream, buffer, response, asio::use_awaitable);
    co_return response;
  }
  asio::awaitable<std::string> readAll(std::string bytes) {
    stream.expires_after(waitLimit);
    co_await asio::async_write(stream, asio::buffer(bytes), asio::use_awaitable);
    std::string text;
    char chunk[4096];
    for (;;) {
      // The error comes back as a value, so the end of the stream ends the loop and keeps the text
      // gathered so far instead of throwing.
      auto [ec, n] = co_await stream.async_read_some(asio::buffer(chunk), asio::as_tuple(asio::use_awaitable));
      text.append(chunk, n);
      if (ec) break;
    }
    co_return text;
  }

  // Declared before the stream, which uses it, and so destroyed after it.
  asio::io_context io;
  beast::tcp_stream stream{io};
  beast::flat_buffer buffer;
};

HttpClient::HttpClient(unsigned short port) : impl_(std::make_unique<Impl>()) {
  runBounded(impl_->io, impl_->connect(port));
}
// Defaulted here because unique_ptr needs the complete Impl to delete it.
HttpClient::~HttpClient() = default;

Response HttpClient::send(http::request<http::string_body> request) {
  return runBounded(impl_->io, impl_->exchange(std::move(request)));
}
Response HttpClient::sendRaw(std::string bytes) {
  return runBounded(impl_->io, impl_->exchangeRaw(std::move(bytes)));
}
std::string HttpClient::sendRawUntilClose(std::string bytes) {
  return runBounded(impl_->io, impl_->readAll(std::move(bytes)));
}

struct WsClient::Impl {
  asio::awaitable<void> open(unsigned short port, Options options) {
    auto& tcpStream = beast::get_lowest_layer(ws);
    tcpStream.expires_after(waitLimit);
    co_await tcpStream.async_connect(tcp::endpoint(asio::ip::address_v4::loopback(), port), asio::use_awaitable);
    // Must be set before the handshake, whose upgrade request it adds the headers to. The stream
    // keeps the decorator, which therefore holds its own copy of the options.
    ws.set_option(websocket::stream_base::decorator([options](websocket::request_type& req) {
      if (options.origin) req.set(http::field::origin, *options.origin);
      if (options.subprotocol) req.set(http::field::sec_websocket_protocol, *options.subprotocol);
    }));
    co_await ws.async_handshake(options.host, "/ws", asio::use_awaitable);
  }
  asio::awaitable<std::string> readText() {
    beast::get_lowest_layer(ws).expires_after(waitLimit);
    beast::flat_buffer buffer;
    co_await ws.async_read(buffer, asio::use_awaitable);
    co_return beast::buffers_to_string(buffer.data());
  }
  asio::awaitable<boost::system::error_code> readFailure() {
    beast::get_lowest_layer(ws).expires_after(waitLimit);
    beast::flat_buffer buffer;
    // Returns the error instead of throwing it; a message that does arrive gives an error code
    // that tests false.
    auto [ec, n] = co_await ws.async_read(buffer, asio::as_tuple(asio::use_awaitable));
    co_return ec;
  }
  asio::awaitable<void> write(std::string bytes, bool text) {
    // The kind of message is a setting that stays on the stream, so each write sets it anew.
    ws.text(text);
    co_await ws.async_write(asio::buffer(bytes), asio::use_awaitable);
  }
  asio::awaitable<void> closeNormally() {
    beast::get_lowest_layer(ws).expires_after(waitLimit);
    // Sends the close frame and waits for the server's, dropping messages that arrive in between.
    co_await ws.async_close(websocket::close_code::normal, asio::use_awaitable);
  }

  asio::io_context io;
  websocket::stream<beast::tcp_stream> ws{io};
};

WsClient::WsClient(unsigned short port) : WsClient(port, Options{}) {}
WsClient::WsClient(unsigned short port, Options options) : impl_(std::make_unique<Impl>()) {
  runBounded(impl_->io, impl_->open(port, std::move(options)));
}
WsClient::~WsClient() = default;

std::string WsClient::read() { return runBounded(impl_->io, impl_->readText()); }
boost::system::error_code WsClient::readError() { return runBounded(impl_->io, impl_->readFailure()); }
void WsClient::sendBinary(std::string bytes) { runBounded(impl_->io, impl_->write(std::move(bytes), false)); }
void WsClient::sendText(std::string text) { runBounded(impl_->io, impl_->write(std::move(text), true)); }
void WsClient::close() { runBounded(impl_->io, impl_->closeNormally()); }

}  // namespace tilvane::test
