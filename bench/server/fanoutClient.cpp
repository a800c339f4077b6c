// Push fan-out: opens PAGES WebSockets on "/ws", has the server push N
// messages to every page, and prints the messages delivered per second
// (PAGES * N over the time from the trigger to the last message received).
//   bench_fanout_client PORT tilvane|bare PAGES N
#include <chrono>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio.hpp>
#include <boost/beast.hpp>

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

// Each call opens its own connection, blocks until the whole reply is read, and closes the socket
// on return. An empty token sends no "global-token" header, and a null tokenOut leaves the reply's
// header unread. Connection and read errors throw.
std::string post(asio::io_context& io, unsigned short port, const std::string& body,
                 const std::string& token, std::string* tokenOut) {
  tcp::socket socket(io);
  socket.connect({asio::ip::make_address("127.0.0.1"), port});
  http::request<http::string_body> request{http::verb::post, "/api", 11};
  request.set(http::field::host, "127.0.0.1");
  if (!token.empty()) request.set("global-token", token);
  request.body() = body;
  request.prepare_payload();
  http::write(socket, request);
  beast::flat_buffer buffer;
  http::response<http::string_body> response;
  http::read(socket, buffer, response);
  if (tokenOut) *tokenOut = std::string(response["global-token"]);
  return response.body();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) {
    std::cerr << "usage: " << argv[0] << " PORT tilvane|bare PAGES N\n";
    return 2;
  }
  const auto port = static_cast<unsigned short>(std::atoi(argv[1]));
  const std::string mode = argv[2];
  const int pageCount = std::atoi(argv[3]);
  const int perPage = std::atoi(argv[4]);

  asio::io_context io{1};
  std::vector<std::unique_ptr<websocket::stream<tcp::socket>>> pages;
  for (int i = 0; i < pageCount; ++i) {
    auto ws = std::make_unique<websocket::stream<tcp::socket>>(io);
    ws->next_layer().connect({asio::ip::make_address("127.0.0.1"), port});
    ws->handshake("127.0.0.1", "/ws");
    pages.push_back(std::move(ws));
  }

  long received = 0;
  // The cast comes before the multiplication, so the product is computed as long rather than int.
  const long expected = static_cast<long>(pageCount) * perPage;
  Clock::time_point last;
  // These coroutines make no progress until run_for below, as nothing runs io before that. Pushes
  // that arrive earlier wait in the socket buffers. With one thread running io, received and last
  // need no lock.
  for (auto& ws : pages) {
    asio::co_spawn(
        io,
        [&, ws = ws.get()]() -> asio::awaitable<void> {
          beast::flat_buffer buffer;
          for (int i = 0; i < perPage; ++i) {
            // A failed read throws and ends this page's coroutine. The detached token drops the
            // exception, so the failure shows only as a shortfall in received.
            co_await ws->async_read(buffer, asio::use_awaitable);
            buffer.consume(buffer.size());
            if (++received == expected) last = Clock::now();
          }
        },
        asio::detached);
  }

  Clock::time_point first;
  if (mode == "tilvane") {
    std::string token;
    // The token is fetched before the clock starts, so its round trip is not measured.
    post(io, port, R"({"request":"getGlobalToken"})", "", &token);
    first = Clock::now();
    // With perPage 100 the body is {"request":"pushMany","data":["100"]}; the count travels as a
    // string.
    post(io, port, R"({"request":"pushMany","data":[")" + std::to_string(perPage) + "\"]}", token, nullptr);
  } else {
    first = Clock::now();
    pages.front()->write(asio::buffer(std::to_string(perPage)));
  }
  // Returns early once every coroutine has finished; 60 seconds is only the upper bound.
  io.run_for(std::chrono::seconds(60));
  if (received != expected) {
    std::cerr << "received " << received << " of " << expected << "\n";
    return 1;
  }
  // For example, 10 pages with 1000 messages each in 0.5 s print 20000.
  const double seconds = std::chrono::duration<double>(last - first).count();
  std::cout << static_cast<long>(expected / seconds) << "\n";
}
