// Feeds bytes to the server's real connection code over a socket pair, as
// one client connection would, and drains whatever it answers. With a
// prefix (a WebSocket opening), the bytes follow once it is answered.
#pragma once

#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "fuzzSetup.hpp"
#include "server/httpRenderer.hpp"
#include "server/httpSession.hpp"
#include "server/server.hpp"

namespace tilvane::fuzz {

namespace asio = boost::asio;
using Local = asio::local::stream_protocol;

inline server::HttpRenderer& renderer() { return *core().httpRenderer.load(); }

inline bool setUpServer() {
  setUp();
  tilvaneVars->serverRoom = server::newServerRoom(core());
  renderer().globalTokens = globalToken::init();
  tilvaneSettings.useGlobalToken = false;
  tilvaneSettings.bindAddr = "127.0.0.1";
  const auto folder = std::filesystem::temp_directory_path() / ("tilvane-fuzz-" + std::to_string(::getpid()));
  std::filesystem::create_directories(folder);
  std::ofstream(folder / "a.txt") << "a file";
  tilvaneVars->staticDir = folder.string();
  tilvaneVars->page.setIndex("<p>index</p>");
  return true;
}

// Sends `opening`, and when `frames` follow, waits for the server's answer
// to the opening first, as a WebSocket client must; then reads to the end.
inline asio::awaitable<void> client(Local::socket& socket, std::string opening, std::string frames) {
  constexpr auto noThrow = asio::as_tuple(asio::use_awaitable);
  char sink[16384];
  auto [ec, n] = co_await asio::async_write(socket, asio::buffer(opening), noThrow);
  if (!frames.empty()) {
    std::string answer;
    while (!ec && answer.find("\r\n\r\n") == std::string::npos) {
      std::tie(ec, n) = co_await socket.async_read_some(asio::buffer(sink), noThrow);
      answer.append(sink, n);
    }
    if (!ec) std::tie(ec, n) = co_await asio::async_write(socket, asio::buffer(frames), noThrow);
  }
  socket.shutdown(Local::socket::shutdown_send, ec);
  for (;;) {
    std::tie(ec, n) = co_await socket.async_read_some(asio::buffer(sink), noThrow);
    if (ec) break;
  }
}

inline void serveBytes(std::string_view prefix, const std::uint8_t* data, std::size_t size) {
  static const bool ready = setUpServer();
  (void)ready;
  asio::io_context& io = renderer().io;
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return;
  {
    server::ServerLoop loop(io.get_executor(), renderer(), tilvaneSettings);
    server::tcp::socket serverSide(io);
    serverSide.assign(server::tcp::v4(), fds[0]);
    Local::socket clientSide(io);
    clientSide.assign(Local(), fds[1]);
    std::string input(reinterpret_cast<const char*>(data), size);
    std::string opening = prefix.empty() ? std::move(input) : std::string(prefix);
    std::string frames = prefix.empty() ? std::string() : std::move(input);
    int running = 2;
    const auto finished = [&running](std::exception_ptr) { --running; };
    asio::co_spawn(io, server::httpSession(loop, std::move(serverSide)), finished);
    asio::co_spawn(io, client(clientSide, std::move(opening), std::move(frames)), finished);
    io.restart();
    // Timers a session leaves behind (WebSocket keep-alive) are no reason
    // to wait: both sides are done once both have returned.
    while (running > 0) io.run_one();
    io.poll();
  }
}

}  // namespace tilvane::fuzz
