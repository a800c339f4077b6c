// Slow, idle, non-reading and careless clients against short limits, and
// what a stop leaves behind.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>

#include <fstream>
#include <set>
#include <sstream>

#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "childServer.hpp"
#include "servedFixture.hpp"

namespace tilvane::test {
namespace {

// Short limits are the default here. A test that needs one of them out of its way raises it before
// startServer(), so that only the limit it is about can end a connection.
class Limits : public ServedFixture {
 protected:
  void SetUp() override {
    ServedFixture::SetUp();
    tilvaneSettings.headerTimeoutMs = 300;
    tilvaneSettings.bodyTimeoutMs = 300;
    tilvaneSettings.idleTimeoutMs = 300;
    folder_.add("notes.txt", "notes");
  }
  // Each call uses a new client and so a new connection. Asking countPages through a request keeps
  // the test from reading the server's page list directly from another thread.
  std::string call(const std::string& name, const std::string& data = "[]") {
    return HttpClient(port()).send(makeRequest(http::verb::post, "/api", requestBody(name, data))).body();
  }
};

// Everything the server sends until it closes, bounded.
std::string readUntilClosed(tcp::socket& socket) {
  std::string text;
  char chunk[4096];
  socket.non_blocking(false);
  timeval limit{10, 0};
  ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  for (;;) {
    boost::system::error_code ec;
    // A failed read reports 0 bytes, so appending before looking at the error adds nothing and
    // keeps what came earlier.
    const std::size_t n = socket.read_some(asio::buffer(chunk), ec);
    text.append(chunk, n);
    if (ec == asio::error::would_block || ec == asio::error::try_again) return text + "<still open>";
    if (ec) return text;
  }
}

TEST_F(Limits, ConnectionsThatStopMakingProgressAreClosedInTime) {
  startServer();
  // Each row stops at a different stage. Only a client that has begun a request is told 408;
  // silence from the start, or after a finished request, is closed without a further word.
  const struct {
    const char* what;
    std::string sent;
    std::string reply;  // how the text the server sent begins; "" for nothing
  } cases[] = {
      {"never sends a byte", "", ""},
      {"half a header", "GET / HTTP/1.1\r\nHost: 127.0", "HTTP/1.1 408 Request Timeout\r\n"},
      {"half a body", "POST /api HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 100\r\n\r\n{\"req",
       "HTTP/1.1 408 Request Timeout\r\n"},
      {"idle after a request", "GET /notes.txt HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", "HTTP/1.1 200 OK\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    asio::io_context io;
    tcp::socket socket = rawConnection(io, port());
    asio::write(socket, asio::buffer(c.sent));
    const auto started = std::chrono::steady_clock::now();
    const std::string text = readUntilClosed(socket);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s) << "closed long after its limit";
    EXPECT_TRUE(text.starts_with(c.reply)) << text;
    EXPECT_EQ(text.find("<still open>"), std::string::npos) << text;
    // starts_with holds for every text when the expected reply is empty, so silence needs a check
    // of its own.
    if (c.reply.empty()) EXPECT_EQ(text, "");
    // One reply at most: an idle connection is closed, not answered again.
    EXPECT_EQ(text.find("HTTP/1.1", 1), std::string::npos) << text;
  }
}

TEST_F(Limits, ABodyThatKeepsComingIsNotCutOff) {
  startServer();
  asio::io_context io;
  tcp::socket socket = rawConnection(io, port());
  const std::string body = requestBody("echoAndModify", R"(["slow"])");
  asio::write(socket, asio::buffer("POST /api HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n"
                                   "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n"));
  // Longer in all than the body limit, never a pause as long as it.
  for (std::size_t i = 0; i < body.size(); i += body.size() / 4 + 1) {
    // The step is a quarter of the body plus one, which gives at most four pieces. A body of 40
    // bytes goes out from offsets 0, 11, 22 and 33: four pauses of 120 ms make 480 ms, past the
    // 300 ms limit, while each single pause stays below it.
    std::this_thread::sleep_for(120ms);
    asio::write(socket, asio::buffer(body.substr(i, body.size() / 4 + 1)));
  }
  const std::string text = readUntilClosed(socket);
  EXPECT_TRUE(text.starts_with("HTTP/1.1 200 OK\r\n")) << text;
  EXPECT_TRUE(text.ends_with("'slow' modified by back-end")) << text;
}

// Past maxConnections a client is told at once to come back, instead of
// waiting unanswered in the listen queue; one WARN line tells of the burst.
TEST_F(Limits, ConnectionsBeyondTheLimitAreAnswered503UntilOneCloses) {
  // The two idle connections must keep their places for the whole test, and the 300 ms of the
  // fixture would close them.
  tilvaneSettings.headerTimeoutMs = 10'000;
  tilvaneSettings.maxConnections = 2;
  LogCapture log;
  startServer();
  asio::io_context io;
  std::optional<tcp::socket> first(rawConnection(io, port()));
  tcp::socket second = rawConnection(io, port());
  std::this_thread::sleep_for(300ms);  // both accepted and waiting for a request

  const std::string get = "GET /notes.txt HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    tcp::socket more = rawConnection(io, port());
    asio::write(more, asio::buffer(get));
    const std::string text = readUntilClosed(more);
    EXPECT_TRUE(text.starts_with("HTTP/1.1 503 Service Unavailable\r\n")) << text;
    EXPECT_NE(text.find("\r\nretry-after: 1\r\n"), std::string::npos) << text;
  }
  const std::string warned =
      "WARN maxConnections (2) connections are open: further clients are answered 503 until one closes";
  EXPECT_EQ(log.count(warned), 1u);

  // The server learns of the close in its own time, so an attempt may still get 503; the poll
  // opens a new connection for each try until one is answered 200.
  first.reset();
  ASSERT_TRUE(eventually([&] {
    tcp::socket again = rawConnection(io, port());
    asio::write(again, asio::buffer(get));
    return readUntilClosed(again).starts_with("HTTP/1.1 200 OK\r\n");
  }));
}

// A body that trickles in keeps making progress, but below the minimum rate
// it is cut off once its grace is over: slow bodies cannot hold every
// connection for long.
TEST_F(Limits, ABodySlowerThanTheMinimumRateIsCutOffAfterItsGrace) {
  // Raised so that only the rate rule can end this body: a pause of 20 ms comes nowhere near it,
  // and 50 bytes a second is far below the 1000 required.
  tilvaneSettings.bodyTimeoutMs = 10'000;
  tilvaneSettings.minBodyBytesPerSecond = 1000;
  tilvaneSettings.bodyRateGraceMs = 300;
  startServer();
  asio::io_context io;
  tcp::socket socket = rawConnection(io, port());
  asio::write(socket, asio::buffer(std::string("POST /api HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 100000\r\n\r\n")));
  socket.non_blocking(true);
  std::string text;
  // A byte every 20 ms, for at most 5 s: 50 bytes a second.
  for (int i = 0; i < 250 && text.empty(); ++i) {
    std::this_thread::sleep_for(20ms);
    boost::system::error_code ec;
    socket.write_some(asio::buffer(std::string(" ")), ec);
    char chunk[512];
    // With nothing to read yet this yields 0 bytes and would_block, which is ignored: text stays
    // empty and the loop goes on sending.
    const std::size_t n = socket.read_some(asio::buffer(chunk), ec);
    text.append(chunk, n);
  }
  EXPECT_TRUE(text.starts_with("HTTP/1.1 408 Request Timeout\r\n")) << text;
}

TEST_F(Limits, APageThatDoesNotReadIsDroppedWhileAnotherKeepsReceiving) {
  tilvaneSettings.bodyTimeoutMs = 5'000;  // time for the dropped page to read its close frame
  tilvaneSettings.maxPushQueueBytes = 256 * 1024;
  startServer();
  WsClient reader(port());
  asio::io_context io;
  websocket::stream<tcp::socket> stalled(rawConnection(io, port(), 4096));
  stalled.handshake("127.0.0.1", "/ws");
  // Both pages must be on the list before the first push, so that every push is meant for both.
  ASSERT_TRUE(eventually([&] { return call("countPages") == "2"; }));

  LogCapture log;
  // The quotes make it a JSON string, since the argument goes into the message as it stands. Four
  // such pushes of 64 KiB already reach the 256 KiB set for the queue.
  const std::string big = "\"" + std::string(64 * 1024, 'p') + "\"";
  const std::string expected = R"({"function":"f","args":[)" + big + "]}";
  for (int i = 0; i < 200; ++i) {
    callFrontendJsEscaped("f", big);
    // Reading after every push keeps the reader's own queue short, so it stays connected while the
    // stalled page falls behind.
    ASSERT_EQ(reader.read(), expected) << "push " << i;
  }
  EXPECT_TRUE(eventually([&] { return call("countPages") == "1"; }));
  int warnings = 0;
  for (const auto& line : log.lines()) warnings += line.starts_with("WARN Page dropped: ");
  EXPECT_EQ(warnings, 1);

  // The dropped page finds its pushes, then a close frame with the reason.
  beast::flat_buffer buffer;
  ::setsockopt(stalled.next_layer().native_handle(), SOL_SOCKET, SO_RCVTIMEO,
               &(const timeval&)timeval{10, 0}, sizeof(timeval));
  boost::system::error_code ec;
  int received = 0;
  while (!ec) {
    stalled.read(buffer, ec);
    buffer.consume(buffer.size());
    if (!ec) ++received;
  }
  // closed means that a close frame arrived and the closing handshake was completed, as opposed to
  // a connection that merely broke off.
  EXPECT_EQ(ec, websocket::error::closed) << ec.message();
  EXPECT_EQ(stalled.reason().code, websocket::close_code::policy_error);
  EXPECT_LT(received, 200);

  callFrontendJsEscaped("after", "1");
  EXPECT_EQ(reader.read(), R"({"function":"after","args":[1]})");
}

TEST_F(Limits, PagesLeaveTheListWhenTheyClose) {
  startServer();
  for (int i = 0; i < 50; ++i) {
    WsClient page(port());
    // Odd turns end with a close handshake and even ones drop the connection, 25 of each; both
    // ways must take the page off the list.
    if (i % 2) page.close();  // the rest just go away
  }
  EXPECT_TRUE(eventually([&] { return call("countPages") == "0"; })) << "no push was needed";
}

// Sockets of this process whose own port is `port`: the server's side.
// Read from /proc alone, without touching a descriptor that the server's
// thread may be closing at that moment.
int serverSockets(unsigned short port) {
  std::set<std::string> ours;  // "socket:[inode]" of every descriptor we hold
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    // A descriptor may vanish between listing it and reading its link, so an error skips the entry
    // instead of throwing.
    const auto target = std::filesystem::read_symlink(entry.path(), ec).string();
    // Keeps the bare inode: from socket:[12345], 14 characters long, substr(8, 5) leaves 12345.
    if (!ec && target.starts_with("socket:[")) ours.insert(target.substr(8, target.size() - 9));
  }
  int count = 0;
  // The table lists the IPv4 sockets of the whole network namespace, other processes' among them,
  // which is why the inodes collected above are needed to pick out our own.
  std::ifstream table("/proc/self/net/tcp");
  std::string line;
  std::getline(table, line);  // the heading
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
    fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
    const auto colon = local.find(':');
    if (colon == std::string::npos || !ours.contains(inode)) continue;
    // The local column holds address and port in hexadecimal, so a port of 1F90 means 8080. A
    // client's socket has the server's port in the remote column instead and is not counted.
    if (std::stoul(local.substr(colon + 1), nullptr, 16) == port) ++count;
  }
  return count;
}

TEST_F(Limits, StopClosesPagesAndConnectionsBeforeServeReturns) {
  tilvaneSettings.headerTimeoutMs = 10'000;
  tilvaneSettings.idleTimeoutMs = 10'000;
  startServer();
  WsClient page(port());
  HttpClient keptAlive(port());
  EXPECT_EQ(keptAlive.send(makeRequest(http::verb::get, "/notes.txt")).body(), "notes");
  asio::io_context io;
  tcp::socket halfHeader = rawConnection(io, port());
  asio::write(halfHeader, asio::buffer(std::string("GET / HTTP/1.1\r\n")));
  ASSERT_TRUE(eventually([&] { return call("countPages") == "1"; }));
  // At least four, not exactly: connections from the countPages calls may not be gone yet.
  EXPECT_GE(serverSockets(port()), 4);  // listener, page, kept-alive, half header

  const unsigned short served = port();
  HttpClient stopper(served);
  const Response stopping = stopper.send(makeRequest(http::verb::post, "/api", requestBody("stopNow")));
  EXPECT_EQ(stopping.body(), "stopping") << "the reply in flight is finished";
  // The page reads the server's close frame and answers it.
  const auto ec = page.readError();
  EXPECT_EQ(ec, websocket::error::closed) << ec.message();
  ASSERT_TRUE(server_->waitForEnd());
  // Checked once, without polling: the sockets must be closed by the time serve returns, not soon
  // after.
  EXPECT_EQ(serverSockets(served), 0) << "serve returned with sockets of the server open";
  EXPECT_EQ(readUntilClosed(halfHeader), "");
  EXPECT_THROW(keptAlive.send(makeRequest(http::verb::get, "/notes.txt")), boost::system::system_error);
}

TEST_F(Limits, APageThatStoppedReadingCannotHoldAStop) {
  tilvaneSettings.bodyTimeoutMs = 60'000;  // only the stop's own limit may end it
  tilvaneSettings.stopTimeoutMs = 200;
  startServer();
  asio::io_context io;
  websocket::stream<tcp::socket> stalled(rawConnection(io, port(), 4096));
  stalled.handshake("127.0.0.1", "/ws");
  ASSERT_TRUE(eventually([&] { return call("countPages") == "1"; }));
  // Enough to fill both socket buffers: a write stays in flight.
  const std::string big = "\"" + std::string(256 * 1024, 'p') + "\"";
  for (int i = 0; i < 40; ++i) callFrontendJsEscaped("f", big);

  const unsigned short served = port();
  const auto started = std::chrono::steady_clock::now();
  stopHttpServer();
  ASSERT_TRUE(server_->waitForEnd());
  // Far above the 200 ms of the stop's limit and far below the 60 s of the body limit, so the time
  // tells which of the two ended the write.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s) << "the stop waited out the page";
  EXPECT_EQ(serverSockets(served), 0);
}

TEST_F(Limits, HeadGivesTheHeadersOfGetWithoutABody) {
  startServer();
  for (const std::string target : {"/notes.txt", "/", "/nothing"}) {
    SCOPED_TRACE(target);
    asio::io_context io;
    tcp::socket socket = rawConnection(io, port());
    const std::string head = "HEAD " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    const std::string get = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
    // Only the GET asks to close, so the HEAD reply leaves the connection open and both replies
    // arrive on it back to back.
    asio::write(socket, asio::buffer(head + get));  // pipelined
    const std::string wire = readUntilClosed(socket);
    // The first blank line ends the HEAD reply. What follows must be the GET reply; a stray body
    // would stand before its status line and fail the assertion below.
    const auto headEnd = wire.find("\r\n\r\n") + 4;
    const std::string headReply = wire.substr(0, headEnd);
    const std::string getReply = wire.substr(headEnd);
    ASSERT_TRUE(getReply.starts_with("HTTP/1.1 ")) << "the HEAD reply carried a body: " << wire;
    const auto getEnd = getReply.find("\r\n\r\n") + 4;
    // The GET reply closes; apart from that line the headers are the same.
    std::string getHeaders = getReply.substr(0, getEnd);
    const auto close = getHeaders.find("connection: close\r\n");
    // Must hold before the erase, which throws for a position of npos.
    ASSERT_NE(close, std::string::npos) << getHeaders;
    getHeaders.erase(close, std::string("connection: close\r\n").size());
    EXPECT_EQ(headReply, getHeaders);
    EXPECT_NE(getReply.substr(getEnd), "");
  }
}

TEST_F(Limits, FilesAreServedOnlyWhereTheyResolveInsideTheFolder) {
  ScratchDir outside;
  writeAll(outside.path() / "secret.txt", "secret");
  folder_.add("sub/inner.txt", "inner");
  const auto& in = folder_.path();
  // A relative target is resolved from the folder that holds the link, so link-up.txt in sub
  // climbs one level and is still inside.
  std::filesystem::create_symlink("notes.txt", in / "link-in.txt");
  std::filesystem::create_symlink(in / "notes.txt", in / "link-absolute-in.txt");
  std::filesystem::create_symlink("../notes.txt", in / "sub" / "link-up.txt");
  std::filesystem::create_symlink("sub", in / "dir-in");
  std::filesystem::create_symlink(outside.path() / "secret.txt", in / "link-out.txt");
  std::filesystem::create_symlink(outside.path(), in / "dir-out");
  // Climbs out of the served folder and back down by name, so it counts on both scratch folders
  // having the same parent.
  std::filesystem::create_symlink("../" + outside.path().filename().string() + "/secret.txt",
                                  in / "link-relative-out.txt");
  startServer();
  // A link that leads outside gets the same body as a missing file, so the reply does not tell
  // that the link exists.
  const std::string missing = Json{{"error", "404"}, {"value", "404 - File not found"}}.dump();
  const struct {
    std::string target, body;
  } cases[] = {
      {"/link-in.txt", "notes"},
      {"/link-absolute-in.txt", "notes"},
      {"/sub/link-up.txt", "notes"},
      {"/dir-in/inner.txt", "inner"},
      {"/link-out.txt", missing},
      {"/dir-out/secret.txt", missing},
      {"/link-relative-out.txt", missing},
  };
  HttpClient client(port());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    EXPECT_EQ(client.send(makeRequest(http::verb::get, c.target)).body(), c.body);
  }
}

}  // namespace
}  // namespace tilvane::test
