#include "server/endpoint.hpp"

#include <sys/socket.h>

#include <cxxabi.h>

#include <functional>
#include <memory>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/dispatch.hpp"
#include "core/errorKinds.hpp"
#include "core/json.hpp"
#include "core/logging.hpp"
#include "server/globalToken.hpp"
#include "server/httpRenderer.hpp"

namespace tilvane::server {

namespace {

constexpr auto noThrow = asio::as_tuple(asio::use_awaitable);

HttpReply answered(HttpRenderer& renderer, std::string response) {
  HttpReply reply;
  reply.body = std::move(response);
  reply.token = globalToken::getFreshTokenText(*renderer.globalTokens);
  return reply;
}

// A request's outcome, waited for on the loop: the reply may be settled on
// any thread, and its outcome is posted back to the loop.
struct OutcomeWaiter {
  explicit OutcomeWaiter(const asio::any_io_executor& executor) : wake(executor) {
    wake.expires_at(asio::steady_timer::time_point::max());
  }
  void settle(ReplyOutcome o) {
    outcome = std::move(o);
    wake.cancel();
  }
  asio::steady_timer wake;
  std::optional<ReplyOutcome> outcome;
  bool gaveUp = false;
  std::string gaveUpBecause;
};

// A client that hangs up while its handler works gets no answer: the
// handler is told so (cancelled) and the wait ends. Bytes of a next request
// end the watch without effect.
void watchForHangUp(Connection& connection, const std::shared_ptr<OutcomeWaiter>& waiter,
                    const std::function<void()>& cancel) {
  const int fd = connection.socket.native_handle();
  connection.socket.async_wait(
      tcp::socket::wait_read, [weak = std::weak_ptr<OutcomeWaiter>(waiter), cancel, fd](const auto& ec) {
        // Once the waiter is gone its connection may be too, and `fd` with it.
        const auto w = weak.lock();
        if (ec || !w || w->outcome || w->gaveUp) return;
        char byte;
        if (::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT) > 0) return;
        w->gaveUp = true;
        w->gaveUpBecause = "the client hung up before the request was answered";
        w->wake.cancel();
        cancel();
      });
}

// A dispatched request: its outcome when it has one, and how to cancel it.
struct Dispatched {
  std::shared_ptr<OutcomeWaiter> waiter;
  std::function<void()> cancel;
};

Dispatched dispatchNow(Connection& connection, const Dispatcher::Call& call) {
  auto loopExecutor = connection.loop.renderer.io.get_executor();
  auto waiter = std::make_shared<OutcomeWaiter>(connection.socket.get_executor());
  std::weak_ptr<OutcomeWaiter> weak = waiter;
  ::tilvane::Reply reply = detail::newReply(call.name(),
                         {[weak, loopExecutor](ReplyOutcome outcome) {
                            // An ordinary handler settles on the loop, inside the dispatch.
                            if (loopExecutor.running_in_this_thread()) {
                              if (const auto w = weak.lock()) w->settle(std::move(outcome));
                              return;
                            }
                            asio::post(loopExecutor, [weak, outcome = std::move(outcome)]() mutable {
                              if (const auto w = weak.lock()) w->settle(std::move(outcome));
                            });
                          },
                          nullptr});
  // A copy is kept through the call: most handlers answer at once, and only
  // a request still open needs its canceller. Once it is dropped the handler's
  // copies alone keep the request open, as before.
  call.through(reply);
  Dispatched dispatched{std::move(waiter), nullptr};
  if (!dispatched.waiter->outcome) dispatched.cancel = detail::canceller(reply);
  return dispatched;
}

// Waits for the outcome of a request whose handler did not answer at once.
asio::awaitable<void> waitForOutcome(Connection& connection, const Dispatched& dispatched) {
  const auto& waiter = dispatched.waiter;
  const auto& cancel = dispatched.cancel;
  // The handler's time is not the client's: no time limit while it works.
  connection.expiresNever();
  connection.abandonWait = [cancel, waiter] {
    waiter->gaveUp = true;
    waiter->gaveUpBecause = "the server stopped before the request was answered";
    waiter->wake.cancel();
    cancel();
  };
  watchForHangUp(connection, waiter, cancel);
  while (!waiter->outcome && !waiter->gaveUp) co_await waiter->wake.async_wait(noThrow);
  connection.abandonWait = nullptr;
  boost::system::error_code ignored;
  connection.socket.cancel(ignored);  // ends the watch
}

ReplyOutcome outcomeOf(const Dispatched& dispatched) {
  if (dispatched.waiter->outcome) return std::move(*dispatched.waiter->outcome);
  ReplyOutcome stopped;
  stopped.kind = ErrorKind::cancelled;
  stopped.message = dispatched.waiter->gaveUpBecause;
  return stopped;
}

// The HTTP answer for a request's outcome.
HttpReply replyForOutcome(HttpRenderer& renderer, ReplyOutcome outcome, const DefaultHeader& defaultHeader) {
  if (outcome.resolved) return answered(renderer, std::move(outcome.text));
  ErrorAnswer answer = errorAnswerFor(outcome);
  return errorReply(answer.status, answer.message, *defaultHeader);
}

}  // namespace

TokenVerdict tokenVerdict(HttpRenderer& renderer, const http::fields& headers) {
  if (!renderer.core.settings.useGlobalToken) return {};
  // A request without any token is told so; one whose token is not (or no
  // longer) in the ring hears that it expired.
  if (headers.find("global-token") == headers.end()) return {Guard::missing, nullptr};
  try {
    return {globalToken::checkToken(*renderer.globalTokens, headers) ? Guard::passed : Guard::refused, nullptr};
  } catch (const std::exception&) {
    return {Guard::refused, std::current_exception()};
  }
}

std::string dispatchHttpRequest(HttpRenderer& renderer, const Json& jsonMessage, const http::fields& headers) {
  const TokenVerdict verdict = tokenVerdict(renderer, headers);
  if (verdict.unreadable) std::rethrow_exception(verdict.unreadable);
  return renderer.core.dispatch.dispatch(jsonMessage, verdict.guard);
}

std::variant<HttpReply, HandlerRoute> answerJsonRequest(HttpRenderer& renderer, const Request& request,
                                                        const DefaultHeader& defaultHeader) {
  const std::string& body = request.body();
  if (body.empty()) throw ReqUnknownException(errorKinds::fileNotFound);
  TILVANE_LOG(Debug, logPreview(body));
  const TokenVerdict verdict = tokenVerdict(renderer, request);
  // Without a valid token only "getGlobalToken" may pass, and it is small:
  // a larger body is refused unread, so that no page of another site can
  // make the loop parse what it likes.
  if (verdict.guard != Guard::passed &&
      body.size() > static_cast<std::uint64_t>(std::max<std::int64_t>(renderer.core.settings.maxUnauthorisedBytes, 0)))
    throw ReqDeniedException(verdict.guard == Guard::missing ? errorKinds::tokenMissing : errorKinds::tokenExpired);
  // A handler of a string form, once the token is good, needs no JSON value.
  Lookup lookup;
  if (std::optional<std::string> answer = renderer.core.dispatch.dispatchText(body, verdict.guard, lookup))
    return answered(renderer, std::move(*answer));
  Json jsonMessage = parseJsonBody(body);
  if (verdict.unreadable) std::rethrow_exception(verdict.unreadable);
  return HandlerRoute{std::move(jsonMessage), defaultHeader, verdict.guard, std::move(lookup)};
}

std::optional<HttpReply> answerAtOnce(HttpRenderer& renderer, const HandlerRoute& handled,
                                      std::optional<Dispatcher::Call>& deferred) {
  try {
    Dispatcher::Call call = renderer.core.dispatch.prepare(handled.jsonMessage, handled.guard, &handled.lookup);
    if (!call.deferred()) return answered(renderer, call.now());
    deferred.emplace(std::move(call));
    return std::nullopt;
  } catch (abi::__forced_unwind&) {
    throw;
  } catch (...) {
    return replyForCurrentError(handled.defaultHeader);
  }
}

asio::awaitable<HttpReply> answerDeferred(Connection& connection, const HandlerRoute& handled,
                                          const Dispatcher::Call& call) {
  const Dispatched dispatched = dispatchNow(connection, call);
  if (!dispatched.waiter->outcome) co_await waitForOutcome(connection, dispatched);
  co_return replyForOutcome(connection.loop.renderer, outcomeOf(dispatched), handled.defaultHeader);
}

}  // namespace tilvane::server
