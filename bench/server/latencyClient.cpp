// One keep-alive connection sending a fixed number of requests one after
// the other: prints the median and the 99th percentile of the round trips in
// microseconds. With a fixed count it also serves to count a server's
// allocations and system calls per request.
//   bench_latency_client PORT PATH COUNT [BODY_FILE] [TOKEN]
// Without BODY_FILE the request is a GET; with it, a POST of its content.
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include <boost/asio.hpp>
#include <boost/beast.hpp>

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

int main(int argc, char** argv) {
  if (argc < 4) {
    std::cerr << "usage: " << argv[0] << " PORT PATH COUNT [BODY_FILE] [TOKEN]\n";
    return 2;
  }
  const std::string port = argv[1], path = argv[2];
  const long count = std::atol(argv[3]);
  std::string body;
  if (argc > 4) {
    std::ifstream in(argv[4], std::ios::binary);
    std::ostringstream all;
    all << in.rdbuf();
    body = all.str();
  }
  asio::io_context io;
  tcp::socket socket(io);
  asio::connect(socket, tcp::resolver(io).resolve("127.0.0.1", port));
  socket.set_option(tcp::no_delay(true));

  http::request<http::string_body> request{argc > 4 ? http::verb::post : http::verb::get, path, 11};
  request.set(http::field::host, "127.0.0.1:" + port);
  if (argc > 5) request.set("global-token", argv[5]);
  request.body() = body;
  request.prepare_payload();

  std::vector<double> micros;
  micros.reserve(static_cast<std::size_t>(count));
  beast::flat_buffer buffer;
  for (long i = 0; i < count; ++i) {
    const auto start = std::chrono::steady_clock::now();
    http::write(socket, request);
    http::response_parser<http::string_body> parser;
    parser.body_limit(64 * 1024 * 1024);
    http::read(socket, buffer, parser);
    micros.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
    if (parser.get().result() != http::status::ok) {
      std::cerr << "status " << parser.get().result_int() << ": " << parser.get().body() << "\n";
      return 1;
    }
  }
  std::sort(micros.begin(), micros.end());
  const auto at = [&](double q) { return micros[static_cast<std::size_t>(q * (micros.size() - 1))]; };
  std::cout << at(0.5) << " " << at(0.99) << "\n";
}
