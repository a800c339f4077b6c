// The server loop (`serve`), the HTTP connections it accepts, and the
// facade's entry points that drive, stop and push into it.
#include <dirent.h>
#include <sys/resource.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <exception>
#include <optional>
#include <string_view>
#include <tuple>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/logging.hpp"
#include "server/httpRenderer.hpp"
#include "server/plainError.hpp"
#include "server/httpSession.hpp"
#include "server/server.hpp"
#include "server/timeLimits.hpp"
#include "server/wsSession.hpp"

namespace tilvane::server {

namespace {

constexpr auto noThrow = asio::as_tuple(asio::use_awaitable);

long descriptorLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return 1L << 20;
  return static_cast<long>(limit.rlim_cur);
}

// Descriptors the whole process holds open, or -1 when they cannot be
// counted (the count itself needs one).
long descriptorsInUse() {
  DIR* dir = ::opendir("/proc/self/fd");
  if (!dir) return -1;
  long n = 0;
  while (const dirent* entry = ::readdir(dir))
    if (entry->d_name[0] != '.') ++n;
  ::closedir(dir);
  return n - 1;  // the directory's own
}

enum class Admission {
  serve,  // accept and serve
  busy,   // accept and answer 503: maxConnections are served already
  wait,   // leave clients in the listen queue: descriptors are short
};

// Accepts only while the process's descriptors, all of them, stay below its
// limit with head-room for the files that replies open, and serves only
// while the connections stay below `maxConnections`. The descriptors are
// recounted only when the estimate comes near the limit, so that counting
// costs nothing while the server is far from it.
class AcceptThrottle {
 public:
  explicit AcceptThrottle(const ServerLoop& loop) : loop_(loop) {}

  Admission admit() {
    if (!descriptorsLeft()) return Admission::wait;
    const auto served = static_cast<long>(loop_.open.size()) - loop_.busyAnswers;
    if (tilvaneSettings.maxConnections > 0 && served >= tilvaneSettings.maxConnections) return Admission::busy;
    return Admission::serve;
  }

 private:
  bool descriptorsLeft() {
    const long connections = static_cast<long>(loop_.open.size());
    const long limit = descriptorLimit();
    const long headroom = std::max(16L, limit / 32);
    if (others_ >= 0 && others_ + connections + 2 * headroom < limit) return true;
    const long inUse = descriptorsInUse();
    if (inUse < 0) return false;
    others_ = std::max(0L, inUse - connections);
    return inUse + headroom < limit;
  }

 public:

 private:
  const ServerLoop& loop_;
  long others_ = -1;  // descriptors not of our connections, at the last count
};

// Conditions an accept can wait out: the process or the system is short of
// descriptors or memory, or a client left before it was accepted.
bool isPassing(const boost::system::error_code& ec) {
  return ec == asio::error::no_descriptors || ec.value() == ENFILE || ec == asio::error::no_buffer_space ||
         ec == asio::error::no_memory || ec == asio::error::connection_aborted || ec.value() == EPROTO ||
         ec.value() == EPERM || ec == asio::error::interrupted;
}

bool isShortage(const boost::system::error_code& ec) {
  return ec == asio::error::no_descriptors || ec.value() == ENFILE || ec == asio::error::no_buffer_space ||
         ec == asio::error::no_memory;
}

// Publishes the running loop to stopServer. A loop that was abandoned and
// winds down later must not unpublish its successor.
class PublishedLoop {
 public:
  PublishedLoop(HttpRenderer& r, ServerLoop& loop) : renderer_(r), loop_(loop) {
    renderer_.loop = &loop;
    renderer_.port = loop.acceptor.local_endpoint().port();
  }
  ~PublishedLoop() {
    if (renderer_.loop == &loop_) renderer_.unpublishLoop();
  }
  PublishedLoop(const PublishedLoop&) = delete;
  PublishedLoop& operator=(const PublishedLoop&) = delete;

 private:
  HttpRenderer& renderer_;
  ServerLoop& loop_;
};

// An IP address as written ("::1", "[::1]", "127.0.0.1"), or none for a
// host name.
std::optional<asio::ip::address> literalAddress(std::string_view bindAddr) {
  if (bindAddr.size() > 2 && bindAddr.front() == '[' && bindAddr.back() == ']')
    bindAddr = bindAddr.substr(1, bindAddr.size() - 2);
  boost::system::error_code ec;
  const auto address = asio::ip::make_address(bindAddr, ec);
  if (ec) return std::nullopt;
  return address;
}

// The endpoint `bindAddr`:`port` names: an IPv4 or IPv6 address as it is,
// a host name resolved for IPv4.
tcp::endpoint endpointToListenOn(const asio::any_io_executor& executor, const std::string& bindAddr,
                                 unsigned short port) {
  if (const auto address = literalAddress(bindAddr)) return tcp::endpoint(*address, port);
  tcp::resolver resolver(executor);
  boost::system::error_code ec;
  // Resolved synchronously: the asynchronous resolver would start a thread.
  const auto endpoints =
      resolver.resolve(tcp::v4(), bindAddr, std::to_string(port), tcp::resolver::numeric_service, ec);
  if (ec) throwPlain(ec, "resolve");
  if (endpoints.empty()) throwPlain(asio::error::host_not_found, "resolve");
  return endpoints.begin()->endpoint();
}

void listen(tcp::acceptor& acceptor) {
  const std::string& bindAddr = tilvaneSettings.bindAddr;
  const auto port = static_cast<unsigned short>(tilvaneSettings.port & 0xFFFF);
  const tcp::endpoint endpoint = endpointToListenOn(acceptor.get_executor(), bindAddr, port);
  // Where it failed, as a URL would name it.
  const bool bracketed = bindAddr.find(':') != std::string::npos && !bindAddr.starts_with('[');
  const std::string where = (bracketed ? "[" + bindAddr + "]" : bindAddr) + ":" + std::to_string(port);
  boost::system::error_code ec;
  if (acceptor.open(endpoint.protocol(), ec)) throwPlain(ec, "open", where);
  if (acceptor.set_option(tcp::acceptor::reuse_address(true), ec)) throwPlain(ec, "set_option", where);
  if (acceptor.bind(endpoint, ec)) throwPlain(ec, "bind", where);
  if (acceptor.listen(asio::socket_base::max_listen_connections, ec)) throwPlain(ec, "listen", where);
}

asio::awaitable<void> sweep(ServerLoop& loop, std::shared_ptr<bool> done) {
  asio::steady_timer tick(co_await asio::this_coro::executor);
  while (!*done) {
    tick.expires_after(loop.limits.sweepInterval());
    co_await tick.async_wait(noThrow);
    if (*done) break;
    loop.sweep(Clock::now());
  }
}

// Waits until a connection closes, a stop, or the end of one pass.
asio::awaitable<void> pause(ServerLoop& loop) {
  loop.connectionClosed.expires_after(passLength);
  co_await loop.connectionClosed.async_wait(noThrow);
}

// A client past maxConnections: told so at once, rather than left in the
// listen queue without a word. What it sent is read first, and the socket
// stays open a moment after the answer: closing on unread bytes would reset
// the connection, and the client could lose the answer.
asio::awaitable<void> answerBusy(ServerLoop& loop, tcp::socket socket) {
  static constexpr std::string_view busy =
      "HTTP/1.1 503 Service Unavailable\r\ncontent-type: text/plain\r\nretry-after: 1\r\n"
      "content-length: 19\r\nconnection: close\r\n\r\nService Unavailable";
  Connection connection(loop, std::move(socket));
  ++loop.busyAnswers;
  struct Uncount {
    ServerLoop& loop;
    ~Uncount() { --loop.busyAnswers; }
  } uncount{loop};
  connection.reading = true;  // a stop ends it at once
  char sink[4096];
  boost::system::error_code ec;
  while (connection.socket.read_some(asio::buffer(sink), ec) != 0) {
  }
  connection.socket.write_some(asio::buffer(busy), ec);
  connection.socket.shutdown(tcp::socket::shutdown_send, ec);
  connection.expiresAfter(Wait::closing);
  while (!ec) std::tie(ec, std::ignore) = co_await connection.socket.async_read_some(asio::buffer(sink), noThrow);
}

asio::awaitable<void> acceptWhileRunning(ServerLoop& loop) {
  const auto executor = co_await asio::this_coro::executor;
  AcceptThrottle throttle(loop);
  bool shortageLogged = false;
  bool busyLogged = false;
  while (loop.renderer.core.loop.going() && loop.acceptor.is_open() && !loop.stopping) {
    const Admission admission = throttle.admit();
    if (admission == Admission::wait) {
      co_await pause(loop);
      continue;
    }
    auto [ec, socket] = co_await loop.acceptor.async_accept(noThrow);
    if (ec == asio::error::operation_aborted) continue;  // stopServer, or an abandoned loop
    if (ec && isPassing(ec)) {
      if (isShortage(ec)) {
        if (!shortageLogged) TILVANE_LOG(Warn, "accept: " + ec.message() + "; waiting for a connection to close");
        shortageLogged = true;
        co_await pause(loop);
      }
      continue;
    }
    if (ec) throwPlain(ec, "accept");
    shortageLogged = false;
    if (admission == Admission::busy) {
      if (!busyLogged)
        TILVANE_LOG(Warn, "maxConnections (" + std::to_string(tilvaneSettings.maxConnections) +
                              ") connections are open: further clients are answered 503 until one closes");
      busyLogged = true;
      asio::co_spawn(executor, answerBusy(loop, std::move(socket)), asio::detached);
      continue;
    }
    busyLogged = false;
    boost::system::error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    asio::co_spawn(executor, httpSession(loop, std::move(socket)), asio::detached);
  }
}

// Accepts connections while `run` is set; each is served in the background.
// On the way out every connection is ended and waited for.
asio::awaitable<void> serve(HttpRenderer& renderer) {
  renderer.globalTokens = globalToken::init();
  renderer.servedFolder.forget();  // the folder may have been replaced since

  const auto executor = co_await asio::this_coro::executor;
  ServerLoop loop(executor, renderer, renderer.core.settings);
  listen(loop.acceptor);
  // Nobody could know the address before the system chose the port. Logged
  // before the port is published: whoever reads that finds the line written.
  if ((tilvaneSettings.port & 0xFFFF) == 0)
    TILVANE_LOG(Info, "Listening on http://" +
                          (tilvaneSettings.bindAddr.find(':') == std::string::npos
                               ? tilvaneSettings.bindAddr
                               : "[" + tilvaneSettings.bindAddr + "]") +
                          ":" + std::to_string(loop.acceptor.local_endpoint().port()));
  PublishedLoop published(renderer, loop);
  auto sweeping = std::make_shared<bool>(false);
  asio::co_spawn(executor, sweep(loop, sweeping), asio::detached);

  std::exception_ptr failure;
  try {
    co_await acceptWhileRunning(loop);
  } catch (...) {
    failure = std::current_exception();
  }
  loop.stopAll();
  while (!loop.open.empty()) co_await pause(loop);
  *sweeping = true;
  renderer.servedFolder.forget();
  renderer.core.calls.pageGone(CallQueue::server);
  if (failure) std::rethrow_exception(failure);
}

struct RunState {
  bool done = false;
  bool current = true;
  std::exception_ptr error;
};

}  // namespace

void HttpRenderer::runServer() {
  auto state = std::make_shared<RunState>();
  io.restart();
  asio::co_spawn(io, serve(*this), [state, this](std::exception_ptr error) {
    state->done = true;
    state->error = plainError(error);
    if (state->current) io.stop();
  });

  try {
    while (!state->done) {
      io.run_for(passLength);
      if (!state->done && core.loopCheck) core.loopCheck();
    }
  } catch (...) {
    // The loop is abandoned: free the port now; the coroutine winds down
    // whenever the event loop is driven again.
    state->current = false;
    if (loop) loop->closeAll();
    unpublishLoop();
    throw;
  }
  state->current = false;
  io.restart();
  if (state->error) std::rethrow_exception(state->error);
}

void HttpRenderer::stopServer() {
  asio::post(io, [this] {
    if (!loop) return;
    boost::system::error_code ignored;
    loop->acceptor.cancel(ignored);
    loop->connectionClosed.cancel();
  });
}

void HttpRenderer::callFrontendJsEscapedHttp(const std::string& functionName,
                                             const std::string& argsString) {
  if (io.get_executor().running_in_this_thread())
    push(*this, functionName, argsString);
  else
    asio::post(io, [this, functionName, argsString] { push(*this, functionName, argsString); });
}

}  // namespace tilvane::server
