/*
 * Takes the server through whole lifetimes inside the test process: preparing, running, stopping,
 * failing to listen and starting again. Most tests give the starting call to a ServerThread, talk
 * to the port it reports over loopback sockets and wait for the loop to end. The settings and the
 * loop check are process-wide and shared with the server's thread, so tests set them before that
 * thread starts. Where one server must be over before the next begins, the first lives in a block
 * of its own.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <system_error>

#include <boost/asio/write.hpp>

#include "serverTestSupport.hpp"
#include "testHandlers.hpp"

namespace tilvane::test {
namespace {

class Lifecycle : public ServerSettings {
 protected:
  void SetUp() override {
    ServerSettings::SetUp();
    registerTestHandlers();
  }

  // The client lives for this call only, so no test leans on a connection left by an earlier one.
  // An empty token leaves the header out altogether instead of sending it blank.
  static Response post(unsigned short port, const std::string& body, const std::string& token = "") {
    auto request = makeRequest(http::verb::post, "/api", body);
    if (!token.empty()) request.set("global-token", token);
    return HttpClient(port).send(std::move(request));
  }
  // The token travels in a reply header, not in the body, and asking for it needs no token. The
  // copy into a string is needed because the header value is a view into a temporary response.
  static std::string tokenFrom(unsigned short port) {
    return std::string(post(port, R"({"request":"getGlobalToken"})")["global-token"]);
  }

  ServedFolder folder_;
};

TEST_F(Lifecycle, InitPreparesAndRunServes) {
  setUseServer(true);
  // Starts at 1 because 0 is the expected result: if init entered the loop, the assignment would
  // not have run while the server answers, and the check would see 1.
  unsigned short portAfterInit = 1;
  ServerThread server([&] {
    init(folder_.indexFile(), 0, "127.0.0.1", "t", 1, 1, true, false, true);
    portAfterInit = server::listeningPort();
    run();
  });
  EXPECT_EQ(portAfterInit, 0) << "init enters no loop, whatever its run argument";
  EXPECT_EQ(post(server.port(), R"({"request":"getGlobalToken"})").body(), R"({"useGlobalToken":true})");
  server.stop();
}

// The page is loaded by the thread that prepares the server; the loop may run
// on another one. A page not named index.html is found only in memory.
TEST_F(Lifecycle, APagePreparedOnOneThreadIsServedByALoopOnAnother) {
  ScratchDir folder;
  writeAll(folder.path() / "page.html", "<p>prepared elsewhere</p>");
  for (const bool viaInit : {false, true}) {
    SCOPED_TRACE(viaInit ? "init" : "startHttpServer");
    if (viaInit) {
      setUseServer(true);
      init((folder.path() / "page.html").string(), 0, "127.0.0.1");
    } else {
      // The last argument, false, makes it return after preparing, as init does, so both turns
      // leave the loop to the thread below.
      startHttpServer((folder.path() / "page.html").string(), 0, "127.0.0.1", false);
    }
    ServerThread server([] { run(); });
    const Response page = HttpClient(server.port()).send(makeRequest(http::verb::get, "/"));
    EXPECT_EQ(page.result_int(), 200u);
    EXPECT_EQ(page.body(), "<p>prepared elsewhere</p>");
  }
}

// stop() ends the loop that runs; it does not change what a later start()
// without a `run` argument, or run(), does.
TEST_F(Lifecycle, AfterAStopStartWithItsDefaultsAndRunServeAgain) {
  setUseServer(true);
  {
    ServerThread first(folder_.indexFile());
    stop();
    EXPECT_TRUE(first.waitForEnd());
  }
  EXPECT_TRUE(tilvaneSettings.run) << "the default of start's `run` argument";
  {
    ServerThread again([&] { start(folder_.indexFile(), 0, "127.0.0.1"); });
    EXPECT_EQ(post(again.port(), R"({"request":"getGlobalToken"})").result_int(), 200u);
    stop();
    EXPECT_TRUE(again.waitForEnd());
  }
  // The loop that ended took what start prepared with it: run() alone would
  // serve nothing, so it is refused until a start prepares again.
  EXPECT_THROW(run(), std::logic_error);
  // With run false this only prepares and returns on the test's thread, which gives run()
  // something to serve on the next one.
  start(folder_.indexFile(), 0, "127.0.0.1", "t", 10, 10, true, false, false);
  ServerThread rerun([] { run(); });
  EXPECT_EQ(post(rerun.port(), R"({"request":"getGlobalToken"})").result_int(), 200u);
}

TEST_F(Lifecycle, StopsFromAHandlerAndFromAnotherThreadWithoutWaitingForAClient) {
  {
    ServerThread server(folder_.indexFile());
    // The handler asks for the stop from within a request, and its own reply must still reach the
    // client before the loop ends.
    const Response reply = post(server.port(), requestBody("stopNow"), tokenFrom(server.port()));
    EXPECT_EQ(reply.body(), "stopping");
    EXPECT_TRUE(server.waitForEnd());
  }
  {
    ServerThread server(folder_.indexFile());
    std::thread([] { stopHttpServer(); }).join();
    EXPECT_TRUE(server.waitForEnd()) << "no connection arrives, the pending accept is cancelled";
    EXPECT_EQ(server::listeningPort(), 0);
  }
}

TEST_F(Lifecycle, ASecondServeInvalidatesTheTokensOfTheFirst) {
  std::string oldToken;
  {
    ServerThread first(folder_.indexFile());
    oldToken = tokenFrom(first.port());
    // Shows that the token works on its own server, so the 403 below is down to the restart and
    // not to a malformed token.
    EXPECT_EQ(post(first.port(), requestBody("echoAndModify", R"(["a"])"), oldToken).result_int(), 200u);
  }
  ServerThread second(folder_.indexFile());
  EXPECT_EQ(post(second.port(), requestBody("echoAndModify", R"(["a"])"), oldToken).result_int(), 403u);
  const std::string newToken = tokenFrom(second.port());
  EXPECT_NE(newToken, oldToken);
  EXPECT_EQ(post(second.port(), requestBody("echoAndModify", R"(["a"])"), newToken).body(),
            "'a' modified by back-end");
}

TEST_F(Lifecycle, AFailureToListenRaisesOutOfStartInPlainWords) {
  asio::io_context io;
  // Port 0 lets the system pick a free port, and the open acceptor holds it for the whole test, so
  // the first case cannot bind.
  tcp::acceptor taken(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  const auto takenPort = taken.local_endpoint().port();
  setUseServer(true);
  const struct {
    std::string bindAddr;
    std::int64_t port;
    int errnoValue;  // 0: not an errno, a failed lookup
    std::string what;
  } cases[] = {
      {"127.0.0.1", takenPort, EADDRINUSE, "bind: Address already in use (127.0.0.1:" + std::to_string(takenPort) + ")"},
      {"no-such-host.invalid", 0, 0, "resolve: Host not found (authoritative)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bindAddr + ":" + std::to_string(c.port));
    try {
      start(folder_.indexFile(), c.port, c.bindAddr, "t", 1, 1, true, false, true);
      ADD_FAILURE() << "start must raise";
    } catch (const std::system_error& e) {
      // Each catch also checks which row it serves: EADDRINUSE belongs to the first type and 0 to
      // the second, so the right text in the wrong exception type still fails.
      EXPECT_NE(c.errnoValue, 0) << e.what();
      EXPECT_EQ(e.code(), std::error_code(c.errnoValue, std::system_category()));
      EXPECT_STREQ(e.what(), c.what.c_str());
    } catch (const ServerException& e) {
      EXPECT_EQ(c.errnoValue, 0) << e.what();
      EXPECT_STREQ(e.what(), c.what.c_str());
    }
  }
}

// An IPv6 address is listened on as it is, and the URL shows it in brackets.
TEST_F(Lifecycle, ServesOnAnIpv6LoopbackAddress) {
  setUseServer(true);
  // Created before the server, or the line logged while starting would be missed. That line shows
  // port 0 because it repeats the port asked for.
  LogCapture log;
  ServerThread server(folder_.indexFile(), "::1");
  EXPECT_TRUE(log.contains("DEBUG Starting internal webserver on http://[::1]:0"));
  asio::io_context io;
  tcp::socket socket(io);
  socket.connect(tcp::endpoint(asio::ip::address_v6::loopback(), server.port()));
  asio::write(socket, asio::buffer(std::string("GET / HTTP/1.1\r\nHost: [::1]\r\nConnection: close\r\n\r\n")));
  std::string text;
  char chunk[4096];
  boost::system::error_code ec;
  while (!ec) text.append(chunk, socket.read_some(asio::buffer(chunk), ec));
  EXPECT_TRUE(text.starts_with("HTTP/1.1 200 OK\r\n")) << text;
  EXPECT_NE(text.find("access-control-allow-origin: http://[::1]\r\n"), std::string::npos) << text;
  EXPECT_TRUE(text.ends_with("<p>index</p>")) << text;
}

TEST_F(Lifecycle, WithoutADisplayStartServesInstead) {
  ::unsetenv("DISPLAY");
  ::unsetenv("WAYLAND_DISPLAY");
  // Asks for no server, so serving can only follow from the missing display. The setting is
  // expected to read true afterwards, as checked below.
  setUseServer(false);
  LogCapture log;
  ServerThread server([&] { start(folder_.indexFile(), 0, "127.0.0.1", "t", 1, 1, true, false, true); });
  // Port 0: the address is logged once the system has chosen the port.
  EXPECT_TRUE(log.contains("INFO No display available, serving over HTTP instead"));
  EXPECT_TRUE(log.contains("INFO Listening on http://127.0.0.1:" + std::to_string(server.port())));
  EXPECT_TRUE(tilvaneSettings.useHttpServer);
  EXPECT_EQ(HttpClient(server.port()).send(makeRequest(http::verb::get, "/")).body(), "<p>index</p>");
}

TEST_F(Lifecycle, AClientGoneMidReplyEndsOnlyItsConnection) {
  folder_.add("big.txt", std::string(32 * 1024 * 1024, 'x'));  // far beyond any socket buffer
  ServerThread server(folder_.indexFile());
  LogCapture log;
  {
    asio::io_context io;
    tcp::socket socket(io);
    socket.connect(tcp::endpoint(asio::ip::address_v4::loopback(), server.port()));
    const std::string request = "GET /big.txt HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    asio::write(socket, asio::buffer(request));
    // Linger zero turns the close at the end of this block into a reset while most of the 32 MiB
    // is still unsent, so the server's write fails midway.
    socket.set_option(asio::socket_base::linger(true, 0));  // reset instead of an orderly close
  }
  ASSERT_TRUE(eventually([&] {
    for (const auto& line : log.lines())
      if (line.starts_with("DEBUG Connection ended: ")) return true;
    return false;
  }));
  EXPECT_EQ(HttpClient(server.port()).send(makeRequest(http::verb::get, "/")).body(), "<p>index</p>");
}

TEST_F(Lifecycle, ALoopCheckErrorEndsTheLoopAndFreesThePort) {
  std::thread::id checkedOn;
  setLoopCheck([&] {
    checkedOn = std::this_thread::get_id();
    throw std::runtime_error("interrupted");
  });
  unsigned short port = 0;
  {
    ServerThread server(folder_.indexFile());
    port = server.port();
    const auto loopThread = server.threadId();
    try {
      // The error thrown on the loop's thread is raised again here, which also means that the loop
      // is over when checkedOn is read.
      server.waitForEnd();
      ADD_FAILURE() << "the loop check's error must leave start";
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "interrupted");
    }
    EXPECT_EQ(checkedOn, loopThread);
  }
  // Removed before the next server, which it would otherwise end too; the lambda also refers to
  // locals of this test.
  setLoopCheck(nullptr);
  ServerThread again(folder_.indexFile(), "127.0.0.1", port);
  EXPECT_EQ(again.port(), port);
  EXPECT_EQ(post(port, R"({"request":"getGlobalToken"})").result_int(), 200u);
}

}  // namespace
}  // namespace tilvane::test
