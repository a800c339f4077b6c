// What goes over the wire: requests however their bytes arrive, replies and
// files of every size however fast the client reads, and the headers a reply
// carries when a handler changes them.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <random>

#include <gtest/gtest.h>

#include <boost/beast/http/parser.hpp>

#include "servedFixture.hpp"

namespace tilvane::test {

namespace {

// A blocking socket whose every read and write gives up after the wait limit.
class RawClient {
 public:
  explicit RawClient(unsigned short port, int receiveBuffer = 0) : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    const timeval limit{static_cast<time_t>(std::chrono::seconds(waitLimit).count()), 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    const int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    // Set before connecting, so that the window stays small.
    if (receiveBuffer > 0) ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
      throw std::runtime_error("connect failed");
  }
  ~RawClient() { ::close(fd_); }

  void write(std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) throw std::runtime_error("send failed");
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
  }

  // The next response; reads `pieceBytes` at a time, pausing between reads
  // when `pause` is set.
  Response read(std::size_t pieceBytes = 65536, std::chrono::milliseconds pause = 0ms) {
    http::response_parser<http::string_body> parser;
    parser.body_limit(64 * 1024 * 1024);
    std::string piece(pieceBytes, '\0');
    for (;;) {
      if (!buffered_.empty()) {
        boost::system::error_code ec;
        const std::size_t used = parser.put(asio::buffer(buffered_), ec);
        buffered_.erase(0, used);
        if (parser.is_done()) return parser.release();
        if (ec && ec != http::error::need_more) throw boost::system::system_error(ec);
        if (!ec && used != 0 && !buffered_.empty()) continue;
      }
      if (pause > 0ms) std::this_thread::sleep_for(pause);
      const ssize_t n = ::recv(fd_, piece.data(), piece.size(), 0);
      if (n <= 0) throw std::runtime_error("the connection ended before the response did");
      buffered_.append(piece.data(), static_cast<std::size_t>(n));
    }
  }

 private:
  int fd_;
  std::string buffered_;
};

std::string post(const std::string& body) {
  return "POST /api HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\n\r\n" + body;
}

std::string randomBytes(std::size_t n) {
  std::mt19937 random(static_cast<unsigned>(n));
  std::string bytes(n, '\0');
  for (char& c : bytes) c = static_cast<char>(random());
  return bytes;
}

class Wire : public ServedFixture {};

TEST_F(Wire, RequestsAreAnsweredHoweverTheirBytesArrive) {
  startServer();
  const std::string echo = post(requestBody("echoAndModify", R"(["abc"])"));
  const std::string echoed = "'abc' modified by back-end";
  const std::string chunked =
      "POST /api HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\n"
      "10\r\n{\"request\":\"echo\r\n1a\r\nAndModify\",\"data\":[\"abc\"]}\r\n0\r\n\r\n";
  const auto cut = [](const std::string& text, std::initializer_list<std::size_t> at) {
    std::vector<std::string> pieces;
    std::size_t from = 0;
    for (const std::size_t to : at) {
      pieces.push_back(text.substr(from, to - from));
      from = to;
    }
    pieces.push_back(text.substr(from));
    return pieces;
  };
  const std::size_t headerEnd = echo.find("\r\n\r\n") + 4;
  std::vector<std::string> bytewise;
  for (const char c : echo) bytewise.emplace_back(1, c);
  const struct {
    const char* how;
    std::vector<std::string> pieces;
    int replies;
  } cases[] = {
      {"whole", {echo}, 1},
      {"two requests in one write", {echo + echo}, 2},
      {"a second request cut inside its header", {echo + echo.substr(0, 10), echo.substr(10)}, 2},
      {"cut inside the request line", cut(echo, {6}), 1},
      {"cut inside a header line", cut(echo, {25}), 1},
      {"cut between header and body", cut(echo, {headerEnd}), 1},
      {"cut inside the body", cut(echo, {headerEnd + 5, headerEnd + 20}), 1},
      {"one byte at a time", bytewise, 1},
      {"chunked, cut inside a chunk", cut(chunked, {80, 100}), 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.how);
    RawClient client(port());
    for (const std::string& piece : c.pieces) {
      client.write(piece);
      std::this_thread::sleep_for(2ms);
    }
    for (int i = 0; i < c.replies; ++i) {
      const Response r = client.read();
      EXPECT_EQ(r.result_int(), 200u);
      EXPECT_EQ(r.body(), echoed);
    }
    // The connection goes on with a next request.
    client.write(echo);
    EXPECT_EQ(client.read().body(), echoed);
  }
}

// Large bodies are read into buffers that earlier bodies used: each must
// reach the handler as sent, however long the one before it was.
TEST_F(Wire, LargeBodiesOneAfterAnotherArriveAsSent) {
  startServer();
  const struct {
    std::size_t length;
    char fill;
  } cases[] = {{1 << 20, 'a'}, {100 * 1000, 'b'}, {70 * 1000, 'c'}, {10, 'd'}, {(3 << 20) / 2, 'e'}, {200 * 1000, 'f'}};
  RawClient client(port());
  RawClient other(port());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.length);
    const std::string value(c.length, c.fill);
    const std::string echo = post(requestBody("echoAndModify", "[\"" + value + "\"]"));
    // Two connections in turns, so that a buffer moves between them too.
    for (RawClient* on : {&client, &other}) {
      on->write(echo);
      const Response r = on->read();
      ASSERT_EQ(r.result_int(), 200u);
      EXPECT_TRUE(r.body() == "'" + value + "' modified by back-end") << r.body().size();
    }
  }
}

TEST_F(Wire, FilesArriveWholeAtEverySizeAndReadingSpeed) {
  // Around the piece a file is sent in (64 KiB), and several pieces.
  const std::size_t sizes[] = {0, 1, 65535, 65536, 65537, 3 * 65536 + 7, 2 * 1024 * 1024 + 3};
  for (const std::size_t size : sizes) folder_.add("f" + std::to_string(size) + ".txt", randomBytes(size));
  startServer();
  const struct {
    const char* how;
    int receiveBuffer;
    std::size_t pieceBytes;
    std::chrono::milliseconds pause;
  } readers[] = {
      {"a fast reader", 0, 65536, 0ms},
      // The server's writes then fill the socket and must wait for it.
      {"a small window read slowly", 4096, 16384, 1ms},
  };
  for (const auto& reader : readers) {
    SCOPED_TRACE(reader.how);
    RawClient client(port(), reader.receiveBuffer);
    for (const std::size_t size : sizes) {
      SCOPED_TRACE(size);
      const std::string name = "f" + std::to_string(size) + ".txt";
      client.write("GET /" + name + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
      // The slow reader takes its time only over the large files.
      const Response r = client.read(reader.pieceBytes, size > 65536 * 4 ? reader.pause : 0ms);
      EXPECT_EQ(r.result_int(), 200u);
      EXPECT_EQ(r[http::field::content_type], "text/plain;charset=utf-8");
      EXPECT_EQ(r[http::field::content_length], std::to_string(size));
      EXPECT_TRUE(r.body() == randomBytes(size)) << "the bytes differ";
    }
  }
}

TEST_F(Wire, AReplyCarriesTheDefaultHeadersItsRequestStartedWith) {
  add("changeHeadersAndFail", NoArgHandler([]() -> std::string {
        tilvaneVars->responseHttpHeader = {{"X-Changed", "yes"}};
        throw std::runtime_error("changed");
      }));
  startServer();
  RawClient client(port());
  client.write(post(requestBody("changeHeadersAndFail")));
  const Response failed = client.read();
  EXPECT_EQ(failed.result_int(), 500u);
  EXPECT_EQ(failed[http::field::access_control_allow_origin], "http://127.0.0.1");
  EXPECT_EQ(failed.count("x-changed"), 0u);

  // The next request starts with the changed headers, and so do files.
  client.write(post(requestBody("noSuchRequest")));
  const Response unknown = client.read();
  EXPECT_EQ(unknown.result_int(), 404u);
  EXPECT_EQ(unknown["x-changed"], "yes");
  EXPECT_EQ(unknown.count(http::field::access_control_allow_origin), 0u);
  client.write("GET /index.html HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  const Response index = client.read();
  EXPECT_EQ(index["x-changed"], "yes");
  EXPECT_EQ(index[http::field::content_type], "text/html;charset=utf-8");
}

}  // namespace

}  // namespace tilvane::test
