// The request round trip without a browser: one request at a time from a
// native client, over "/ws" (after the socket's auth), by keep-alive POST
// with a valid token, and the same request text through the bare WebSocket
// echo. Runs take turns; prints the median microseconds of each. With ONLY
// (ws, post or echo) it runs that one alone, so that the server's CPU time
// over the run is its cost.
//   bench_ws_client TILVANE_PORT ECHO_PORT [round trips per run] [rounds] [ONLY]
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <string>
#include <vector>

#include <boost/asio.hpp>
#include <boost/beast.hpp>
#include <nlohmann/json.hpp>

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

namespace {

const std::string requestText = R"({"request":"echoAndModify","data":["abc"],"requestId":1})";
const std::string postBody = R"({"request":"echoAndModify","data":["abc"]})";

// Connects and completes the handshake synchronously, throwing on failure. TCP_NODELAY is set
// before the handshake so that small frames are not held back waiting for acknowledgements.
websocket::stream<tcp::socket> openSocket(asio::io_context& io, unsigned short port) {
  websocket::stream<tcp::socket> ws(io);
  ws.next_layer().connect({asio::ip::address_v4::loopback(), port});
  ws.next_layer().set_option(tcp::no_delay(true));
  ws.handshake("127.0.0.1:" + std::to_string(port), "/ws");
  ws.text(true);
  return ws;
}

// Takes the next message on the socket as the reply, without matching any id, so only one request
// may be in flight per socket.
std::string roundTrip(websocket::stream<tcp::socket>& ws, const std::string& text) {
  ws.write(asio::buffer(text));
  beast::flat_buffer buffer;
  ws.read(buffer);
  return beast::buffers_to_string(buffer.data());
}

// Gives the mean over one run, not a per-call figure: the clock is read only before and after the
// loop, which keeps its cost out of the individual calls.
template <class F>
double microsecondsPer(int count, F once) {
  const auto started = std::chrono::steady_clock::now();
  for (int i = 0; i < count; ++i) once();
  const std::chrono::duration<double, std::micro> spent = std::chrono::steady_clock::now() - started;
  return spent.count() / count;
}

// Sorts its own copy. An even count yields the lower middle value: 4 entries give index 1, 5 give
// index 2.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[(v.size() - 1) / 2];
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::cerr << "usage: " << argv[0] << " TILVANE_PORT ECHO_PORT [round trips per run] [rounds]\n";
    return 2;
  }
  const auto serverPort = static_cast<unsigned short>(std::atoi(argv[1]));
  const auto echoPort = static_cast<unsigned short>(std::atoi(argv[2]));
  const int count = argc > 3 ? std::atoi(argv[3]) : 20000;
  const int rounds = argc > 4 ? std::atoi(argv[4]) : 5;
  const std::string only = argc > 5 ? argv[5] : "";
  asio::io_context io;

  auto page = openSocket(io, serverPort);
  const auto tokenReply = nlohmann::json::parse(
      roundTrip(page, R"({"request":"getGlobalToken","data":[],"requestId":0})"));
  const std::string token = tokenReply.at("token");
  // The auth message has the form {"auth":"<token>"}, and the reply must match byte for byte
  // before this socket is used for requests.
  if (roundTrip(page, nlohmann::json{{"auth", token}}.dump()) != R"({"auth":"ok"})") {
    std::cerr << "the server refused the token\n";
    return 1;
  }
  auto echo = openSocket(io, echoPort);

  beast::tcp_stream post(io);
  post.connect(tcp::endpoint(asio::ip::address_v4::loopback(), serverPort));
  post.socket().set_option(tcp::no_delay(true));
  http::request<http::string_body> postRequest{http::verb::post, "/api", 11};
  postRequest.set(http::field::host, "127.0.0.1:" + std::to_string(serverPort));
  postRequest.set("global-token", token);
  postRequest.body() = postBody;
  // Derives Content-Length from the body, so it has to follow the body assignment. The finished
  // request is then sent unchanged on every POST.
  postRequest.prepare_payload();
  // Lives as long as the connection because http::read may leave bytes beyond the current response
  // in it for the next read.
  beast::flat_buffer postBuffer;

  const auto overSocket = [&] { roundTrip(page, requestText); };
  const auto byPost = [&] {
    http::write(post, postRequest);
    http::response<http::string_body> response;
    http::read(post, postBuffer, response);
    // Throwing here stops the benchmark, so an error reply is never timed as a successful round
    // trip.
    if (response.result() != http::status::ok) throw std::runtime_error("POST answered " + response.body());
  };
  const auto echoed = [&] { roundTrip(echo, requestText); };

  // The timed lambdas over the sockets discard their replies, so the handler's answer is checked
  // once here, before any measuring.
  if (roundTrip(page, requestText).find("modified by back-end") == std::string::npos) {
    std::cerr << "the /ws request was not answered\n";
    return 1;
  }
  if (!only.empty()) {
    // Any non-empty value other than "ws" or "post" selects the echo. Each lambda has its own
    // type, so the branches are wrapped in std::function to share one.
    const std::function<void()> once = only == "ws" ? std::function<void()>(overSocket)
                                       : only == "post" ? std::function<void()>(byPost)
                                                        : std::function<void()>(echoed);
    // One unbroken run without warm-up; the defaults make 20000 * 5 = 100000 round trips, and the
    // printed value is their mean.
    std::cout << microsecondsPer(count * rounds, once) << '\n';
    return 0;
  }
  std::vector<double> ws, posted, echoes;
  // Warm-up runs whose results are dropped: 2000 round trips each with the default count.
  microsecondsPer(count / 10, overSocket);
  microsecondsPer(count / 10, byPost);
  microsecondsPer(count / 10, echoed);
  // Interleaving the three kinds spreads slow changes in machine load over all of them. Each entry
  // is one run's mean, so the medians printed below are medians of means, and a single disturbed
  // round has little effect.
  for (int round = 0; round < rounds; ++round) {
    ws.push_back(microsecondsPer(count, overSocket));
    posted.push_back(microsecondsPer(count, byPost));
    echoes.push_back(microsecondsPer(count, echoed));
  }
  std::cout << median(ws) << ' ' << median(posted) << ' ' << median(echoes) << '\n';
}
