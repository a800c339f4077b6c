// The server loop (`serve`), the HTTP connections it accepts, and the
// facade's entry points that drive, stop and push into it.
#include <dirent.h>
#include <sys/resource.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <exception>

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

// Accepts only while the connections stay below `maxConnections` and the
// process's descriptors, all of them, stay below its limit with head-room
// for the files that replies open. The descriptors are recounted only when
// the estimate comes near the limit, so that counting costs nothing while
// the server is far from it.
class AcceptThrottle {
 public:
  explicit AcceptThrottle(const ServerLoop& loop) : loop_(loop) {}

  bool mayAccept() {
    const long connections = static_cast<long>(loop_.open.size());
    if (tilvaneSettings.maxConnections > 0 && connections >= tilvaneSettings.maxConnections)
      return false;
    const long limit = descriptorLimit();
    const long headroom = std::max(16L, limit / 32);
    if (others_ >= 0 && others_ + connections + 2 * headroom < limit) return true;
    const long inUse = descriptorsInUse();
    if (inUse < 0) return false;
    others_ = std::max(0L, inUse - connections);
    return inUse + headroom < limit;
  }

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

void listen(tcp::acceptor& acceptor) {
  tcp::resolver resolver(acceptor.get_executor());
  boost::system::error_code ec;
  // Resolved synchronously: the asynchronous resolver would start a thread.
  const auto endpoints = resolver.resolve(tcp::v4(), tilvaneSettings.bindAddr,
                                          std::to_string(tilvaneSettings.port & 0xFFFF),
                                          tcp::resolver::numeric_service, ec);
  if (ec) throwPlain(ec, "resolve");
  if (endpoints.empty()) throwPlain(asio::error::host_not_found, "resolve");
  const tcp::endpoint endpoint = endpoints.begin()->endpoint();
  if (acceptor.open(endpoint.protocol(), ec)) throwPlain(ec, "open");
  if (acceptor.set_option(tcp::acceptor::reuse_address(true), ec)) throwPlain(ec, "set_option");
  if (acceptor.bind(endpoint, ec)) throwPlain(ec, "bind");
  if (acceptor.listen(asio::socket_base::max_listen_connections, ec)) throwPlain(ec, "listen");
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

asio::awaitable<void> acceptWhileRunning(ServerLoop& loop) {
  const auto executor = co_await asio::this_coro::executor;
  AcceptThrottle throttle(loop);
  bool shortageLogged = false;
  while (loop.renderer.core.loop.going() && loop.acceptor.is_open() && !loop.stopping) {
    if (!throttle.mayAccept()) {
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
    TILVANE_LOG(Info, "Listening on http://" + tilvaneSettings.bindAddr + ":" +
                          std::to_string(loop.acceptor.local_endpoint().port()));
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
