// The comparison server for the server benchmarks: the same stack as the
// library (one thread, one io_context, C++20 coroutines, Beast), no routing,
// no dispatch. HTTP requests get a constant 200; a text message on "/ws"
// holding a number N makes it send N messages to every open WebSocket.
// With --json it does the demo echo's work instead, the peer of the JSON
// endpoint: it parses the body with the library's JSON reader (simdjson) and
// answers the echo's text for the first element of "data". It builds no
// JSON value of the library's type, which the library does: a little less
// work than the library's, never more.
//   bench_bare_server PORT [--json]
#include <cstdlib>
#include <deque>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio.hpp>
#include <boost/beast.hpp>
#include <simdjson.h>

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

namespace {

struct Page : std::enable_shared_from_this<Page> {
  explicit Page(tcp::socket socket) : ws(std::move(socket)) { ws.text(true); }
  websocket::stream<tcp::socket> ws;
  std::deque<std::shared_ptr<const std::string>> outbox;
  void send(std::shared_ptr<const std::string> message) {
    outbox.push_back(std::move(message));
    if (outbox.size() == 1) writeFront();
  }
  void writeFront() {
    ws.async_write(asio::buffer(*outbox.front()), [self = shared_from_this()](auto ec, std::size_t) {
      if (ec) return self->outbox.clear();
      self->outbox.pop_front();
      if (!self->outbox.empty()) self->writeFront();
    });
  }
};

std::vector<std::shared_ptr<Page>> pages;
bool echoJson = false;

std::string replyFor(const std::string& body) {
  if (!echoJson) return "ok";
  static simdjson::dom::parser parser;
  const std::string_view value = parser.parse(body)["data"].at(0).get_string();  // throws on errors
  return "'" + std::string(value) + "' modified by back-end";
}

void broadcast(int count) {
  for (int i = 0; i < count; ++i) {
    const auto message = std::make_shared<const std::string>(
        "{\"function\":\"tick\",\"args\":[" + std::to_string(i) + "]}");
    for (auto& page : pages) page->send(message);
  }
}

asio::awaitable<void> webSocket(tcp::socket socket, http::request<http::string_body> request) {
  auto page = std::make_shared<Page>(std::move(socket));
  co_await page->ws.async_accept(request, asio::use_awaitable);
  pages.push_back(page);
  beast::flat_buffer buffer;
  for (;;) {
    auto [ec, n] = co_await page->ws.async_read(buffer, asio::as_tuple(asio::use_awaitable));
    if (ec) break;
    broadcast(std::atoi(beast::buffers_to_string(buffer.data()).c_str()));
    buffer.consume(buffer.size());
  }
  std::erase(pages, page);
}

asio::awaitable<void> session(tcp::socket socket) {
  beast::flat_buffer buffer;
  for (;;) {
    http::request_parser<http::string_body> parser;
    parser.body_limit(8 * 1024 * 1024);
    auto [ec, n] = co_await http::async_read(socket, buffer, parser, asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    auto request = parser.release();
    if (websocket::is_upgrade(request)) {
      co_await webSocket(std::move(socket), std::move(request));
      co_return;
    }
    http::response<http::string_body> response{http::status::ok, request.version()};
    try {
      response.body() = replyFor(request.body());
    } catch (const std::exception& e) {
      response.result(http::status::internal_server_error);
      response.body() = e.what();
    }
    response.prepare_payload();
    response.keep_alive(request.keep_alive());
    auto [wec, wn] = co_await http::async_write(socket, response, asio::as_tuple(asio::use_awaitable));
    if (wec || !request.keep_alive()) co_return;
  }
}

asio::awaitable<void> listen(unsigned short port) {
  const auto executor = co_await asio::this_coro::executor;
  tcp::acceptor acceptor(executor, {asio::ip::make_address("127.0.0.1"), port});
  for (;;) {
    tcp::socket socket = co_await acceptor.async_accept(asio::use_awaitable);
    socket.set_option(tcp::no_delay(true));
    asio::co_spawn(executor, session(std::move(socket)), asio::detached);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::cerr << "usage: " << argv[0] << " PORT [--json]\n";
    return 2;
  }
  echoJson = argc > 2 && std::string(argv[2]) == "--json";
  asio::io_context io{1};
  asio::co_spawn(io, listen(static_cast<unsigned short>(std::atoi(argv[1]))), asio::detached);
  io.run();
}
