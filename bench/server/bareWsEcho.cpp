// The comparison peer for the /ws request benchmark: the same stack as the
// library (one thread, one io_context, C++20 coroutines, Beast), a WebSocket
// on any path that sends every text message straight back. No parsing, no
// dispatch, no logging.
//   bench_bare_ws_echo PORT
#include <cstdlib>
#include <iostream>

#include <boost/asio.hpp>
#include <boost/beast.hpp>

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

namespace {

asio::awaitable<void> echo(tcp::socket socket) {
  websocket::stream<tcp::socket> ws(std::move(socket));
  ws.text(true);
  auto [accepted] = co_await ws.async_accept(asio::as_tuple(asio::use_awaitable));
  if (accepted) co_return;
  beast::flat_buffer buffer;
  for (;;) {
    auto [readError, n] = co_await ws.async_read(buffer, asio::as_tuple(asio::use_awaitable));
    if (readError) co_return;
    auto [writeError, m] = co_await ws.async_write(buffer.data(), asio::as_tuple(asio::use_awaitable));
    if (writeError) co_return;
    buffer.consume(buffer.size());
  }
}

asio::awaitable<void> listen(unsigned short port) {
  auto executor = co_await asio::this_coro::executor;
  tcp::acceptor acceptor(executor, {asio::ip::address_v4::loopback(), port});
  for (;;) {
    tcp::socket socket = co_await acceptor.async_accept(asio::use_awaitable);
    socket.set_option(tcp::no_delay(true));
    asio::co_spawn(executor, echo(std::move(socket)), asio::detached);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: " << argv[0] << " PORT\n";
    return 2;
  }
  asio::io_context io{1};
  asio::co_spawn(io, listen(static_cast<unsigned short>(std::atoi(argv[1]))), asio::detached);
  io.run();
}
