// Connection I/O of server mode: the accepted connections of one server loop
// and the deadline each one keeps. Reading requests (httpSession), replies
// (replyWriter) and the "/ws" channel (wsSession) all build on it.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

#include "server/servedFiles.hpp"
#include "server/timeLimits.hpp"

namespace tilvane::server {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using Request = http::request<http::string_body>;

class WsConnection;
struct Connection;

using Clock = std::chrono::steady_clock;

// One run of `serve`: its listener and the connections it accepted. It
// outlives them: `serve` returns only once they have all closed.
struct HttpRenderer;

struct ServerLoop {
  ServerLoop(const asio::any_io_executor& executor, HttpRenderer& r, const TilvaneSettings& settings)
      : renderer(r), acceptor(executor), connectionClosed(executor), limits(settings) {}

  // Ends every connection: pages get a close frame (going away), requests
  // being read are cut off, a reply in flight is finished first.
  void stopAll();
  // Closes every socket at once (the loop is abandoned and not driven).
  void closeAll();
  // Cancels what every connection past its deadline waits on; `now` becomes
  // the loop's clock.
  void sweep(Clock::time_point now);

  // The renderer that runs this loop: what every connection reaches beyond
  // itself.
  HttpRenderer& renderer;
  tcp::acceptor acceptor;
  // Woken whenever a connection closes, so that a paused accept or a
  // stopping loop need not wait out its pass.
  asio::steady_timer connectionClosed;
  TimeLimits limits;
  std::vector<Connection*> open;
  // Of `open`, the clients being answered 503 (past maxConnections).
  long busyAnswers = 0;
  bool stopping = false;
  // Once stopping, no connection is given time past this.
  Clock::time_point stopDeadline = Clock::time_point::max();
  // The time of the last sweep (see Connection::expiresAfter).
  Clock::time_point now = Clock::now();
  // Buffers that files are read into on their way out.
  PieceBuffers pieceBuffers;
};

// One accepted connection with the moment by which it must make progress;
// the loop's sweep cancels what a connection that missed it waits on.
struct Connection {
  Connection(ServerLoop& loop, tcp::socket&& s);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // The deadline for what the connection waits for next, from the loop's
  // clock, which the sweep advances: a limit may thus end up to one sweep
  // interval early, and no request pays for a clock read.
  void expiresAfter(Wait wait) { expiresAt(loop.now + loop.limits.of(wait)); }
  void expiresNever() { deadline = Clock::time_point::max(); }
  // Brings the deadline forward to `at` when that is sooner.
  void expiresNoLaterThan(Clock::time_point at) { deadline = std::min(deadline, at); }
  // Cancels what the connection waits on; its session then ends.
  void cancel();

  ServerLoop& loop;
  tcp::socket socket;
  Clock::time_point deadline = Clock::time_point::max();
  bool timedOut = false;
  // Waiting for or reading a request: a stop ends it at once.
  bool reading = false;
  // The server stops: no further request is read.
  bool stopping = false;
  // Upgraded to "/ws": its WebSocket session keeps its own time.
  std::shared_ptr<WsConnection> page;
  // Set while a handler's answer is awaited: gives up the wait and cancels
  // the request (the server stops).
  std::function<void()> abandonWait;
  // The head of the reply being written, kept for the next one.
  std::string head;

 private:
  void expiresAt(Clock::time_point at) { deadline = std::min(at, loop.stopDeadline); }
};

// Bodies at least this large are read into a buffer kept from an earlier
// one (takeBodyBuffer, empty when none is kept); keepBodyBuffer gives a
// handled body's buffer back. Loop thread only.
inline constexpr std::size_t largeBodyBytes = 64 * 1024;
std::string takeBodyBuffer();
void keepBodyBuffer(std::string&& body);

}  // namespace tilvane::server
