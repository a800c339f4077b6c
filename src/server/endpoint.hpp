// The JSON endpoint: a request body that names no file goes through the
// token gate into dispatch, and its handler's outcome becomes the answer.
#pragma once

#include <optional>
#include <string>
#include <variant>

#include <boost/asio/awaitable.hpp>
#include <boost/beast/http/fields.hpp>

#include "core/dispatch.hpp"
#include "server/connection.hpp"
#include "server/replyWriter.hpp"
#include "tilvane/tilvane.hpp"

namespace tilvane::server {

struct HttpRenderer;

// The global token's verdict on a request, checked once: the guard that
// dispatch applies, and the error of a token that cannot even be read
// (raised once the body has been read).
struct TokenVerdict {
  Guard guard = Guard::passed;
  std::exception_ptr unreadable;
};
TokenVerdict tokenVerdict(HttpRenderer& renderer, const http::fields& headers);

// One parsed request through the token gate into dispatch: its reply, or
// the error of the gate, the dispatch or the handler.
std::string dispatchHttpRequest(HttpRenderer& renderer, const Json& jsonMessage, const http::fields& headers);

// A JSON request read from its body, with the token's verdict: dispatch
// answers it, or its handler does, now or later from any thread.
struct HandlerRoute {
  Json jsonMessage;
  DefaultHeader defaultHeader;
  Guard guard = Guard::passed;
  Lookup lookup;  // the handler the leading name found, if it was looked up
};

// The endpoint's answer to `request` (answered by a string-form handler
// from its text) or the request it goes on to. Raises what the error table
// maps.
std::variant<HttpReply, HandlerRoute> answerJsonRequest(HttpRenderer& renderer, const Request& request,
                                                        const DefaultHeader& defaultHeader);

// The reply of a request answered at once: by dispatch itself, by a handler
// that needs no reply object to answer through, or refused. None for a
// deferred handler, whose prepared call is left in `deferred`.
std::optional<HttpReply> answerAtOnce(HttpRenderer& renderer, const HandlerRoute& handled,
                                      std::optional<Dispatcher::Call>& deferred);
// Calls the deferred handler with a reply object and waits, on the loop, for
// its outcome from whichever thread settles it; a hang-up or a stop gives
// up the wait and cancels the request.
asio::awaitable<HttpReply> answerDeferred(Connection& connection, const HandlerRoute& handled,
                                          const Dispatcher::Call& call);

}  // namespace tilvane::server
