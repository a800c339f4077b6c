// The server loop (`serve`), the HTTP connections it accepts, and the
// facade's entry points that drive, stop and push into it.
#include <sys/resource.h>

#include <chrono>
#include <exception>
#include <optional>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>

#include "core/logging.hpp"
#include "server/httpRenderer.hpp"
#include "server/plainError.hpp"
#include "server/server.hpp"
#include "server/wsSession.hpp"

namespace tilvane::server {

namespace {

using namespace std::chrono_literals;
constexpr auto noThrow = asio::as_tuple(asio::use_awaitable);
constexpr auto passLength = 500ms;

long descriptorLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return 1L << 20;
  return static_cast<long>(limit.rlim_cur);
}

// Counts a socket of the loop while it is open.
struct HeldDescriptor {
  HttpRenderer& renderer;
  explicit HeldDescriptor(HttpRenderer& r) : renderer(r) { ++renderer.openDescriptors; }
  ~HeldDescriptor() { --renderer.openDescriptors; }
  HeldDescriptor(const HeldDescriptor&) = delete;
  HeldDescriptor& operator=(const HeldDescriptor&) = delete;
};

// Publishes the running loop's listener and timer to stopServer. A loop that
// was abandoned and winds down later must not unpublish its successor's.
class PublishedLoop {
 public:
  PublishedLoop(HttpRenderer& r, tcp::acceptor& acceptor, asio::steady_timer& throttle)
      : renderer_(r), acceptor_(acceptor), held_(r) {
    renderer_.acceptor = &acceptor;
    renderer_.throttle = &throttle;
    renderer_.port = acceptor.local_endpoint().port();
  }
  ~PublishedLoop() {
    if (renderer_.acceptor == &acceptor_) renderer_.unpublishLoop();
  }
  PublishedLoop(const PublishedLoop&) = delete;
  PublishedLoop& operator=(const PublishedLoop&) = delete;

 private:
  HttpRenderer& renderer_;
  tcp::acceptor& acceptor_;
  HeldDescriptor held_;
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

bool isPeerGone(const boost::system::error_code& ec) {
  return ec == http::error::end_of_stream || ec == http::error::partial_message ||
         ec.category() != http::make_error_code(http::error::end_of_stream).category();
}

// Requests Beast could not read are answered here and never reach routing.
Reply plainReply(http::status status) {
  Reply reply;
  reply.status = status;
  reply.body = std::string(http::obsolete_reason(status));
  reply.headers.push_back({"Content-Type", "text/plain"});
  return reply;
}

std::optional<Reply> refusalFor(const boost::system::error_code& ec) {
  if (ec == http::error::body_limit || ec == http::error::header_limit)
    return plainReply(http::status::payload_too_large);
  return plainReply(http::status::bad_request);
}

bool lacksLengthOnPost(const Request& request) {
  return request.method() == http::verb::post && !request.has_content_length() &&
         !request.chunked();
}

// Reads requests one after the other and hands each to handleRequest.
// (Replies are built into named locals before co_await: GCC 12 mishandles
// braced temporaries in the arguments of an awaited call.)
asio::awaitable<void> httpSession(tcp::socket socket) {
  HeldDescriptor held(getInstance());
  beast::flat_buffer buffer;
  try {
    for (;;) {
      http::request_parser<http::string_body> parser;
      parser.body_limit(maxBodyBytes);
      const auto [ec, bytes] = co_await http::async_read(socket, buffer, parser, noThrow);
      if (ec && isPeerGone(ec)) break;
      std::optional<Reply> refusal;
      if (ec) refusal = refusalFor(ec);
      else if (lacksLengthOnPost(parser.get())) refusal = plainReply(http::status::length_required);
      if (refusal) {
        const unsigned version = ec ? 11 : parser.get().version();
        co_await writeReply(socket, std::move(*refusal), version, false);
        break;
      }
      if (!co_await handleRequest(socket, parser.release())) break;
    }
  } catch (const boost::system::system_error& e) {
    TILVANE_LOG(Debug, "Connection ended: " + e.code().message());
  } catch (const std::exception& e) {
    TILVANE_LOG(Debug, std::string("Connection ended: ") + e.what());
  }
  boost::system::error_code ignored;
  socket.shutdown(tcp::socket::shutdown_send, ignored);
}

// Accepts connections while `run` is set; each is served in the background.
asio::awaitable<void> serve() {
  HttpRenderer& renderer = getInstance();
  const long limit = descriptorLimit();
  renderer.globalTokens = globalToken::init();

  const auto executor = co_await asio::this_coro::executor;
  tcp::acceptor acceptor(executor);
  listen(acceptor);
  asio::steady_timer throttle(executor);
  PublishedLoop published(renderer, acceptor, throttle);

  while (tilvaneSettings.run && acceptor.is_open()) {
    if (renderer.openDescriptors + 5 < limit) {
      auto [ec, socket] = co_await acceptor.async_accept(noThrow);
      if (ec == asio::error::operation_aborted) continue;  // stopServer, or an abandoned loop
      if (ec) throwPlain(ec, "accept");
      boost::system::error_code ignored;
      socket.set_option(tcp::no_delay(true), ignored);
      asio::co_spawn(executor, httpSession(std::move(socket)), asio::detached);
    } else {
      throttle.expires_after(passLength);
      co_await throttle.async_wait(noThrow);
    }
  }
}

struct RunState {
  bool done = false;
  bool current = true;
  std::exception_ptr error;
};

}  // namespace

void runServer() {
  HttpRenderer& renderer = getInstance();
  auto state = std::make_shared<RunState>();
  renderer.io.restart();
  asio::co_spawn(renderer.io, serve(), [state, &renderer](std::exception_ptr error) {
    state->done = true;
    state->error = plainError(error);
    if (state->current) renderer.io.stop();
  });

  try {
    while (!state->done) {
      renderer.io.run_for(passLength);
      if (!state->done && tilvaneVars->loopCheck) tilvaneVars->loopCheck();
    }
  } catch (...) {
    // The loop is abandoned: free the port now; the coroutine winds down
    // whenever the event loop is driven again.
    state->current = false;
    if (renderer.acceptor) {
      boost::system::error_code ignored;
      renderer.acceptor->close(ignored);
    }
    renderer.unpublishLoop();
    throw;
  }
  state->current = false;
  renderer.io.restart();
  if (state->error) std::rethrow_exception(state->error);
}

void stopServer() {
  HttpRenderer& renderer = getInstance();
  asio::post(renderer.io, [&renderer] {
    if (renderer.acceptor) renderer.acceptor->cancel();
    if (renderer.throttle) renderer.throttle->cancel();
  });
}

void callFrontendJsEscapedHttp(const std::string& functionName, const std::string& argsString) {
  HttpRenderer& renderer = getInstance();
  if (renderer.io.get_executor().running_in_this_thread())
    push(functionName, argsString);
  else
    asio::post(renderer.io, [functionName, argsString] { push(functionName, argsString); });
}

unsigned short listeningPort() { return getInstance().port.load(); }

}  // namespace tilvane::server
