// The JSON endpoint: a request body that names no file goes through the
// token gate into dispatch, and its handler's outcome becomes the answer.
#pragma once

#include <optional>
#include <string>
#include <variant>

#include <boost/asio/awaitable.hpp>
#include <boost/beast/http/fields.hpp>

#include "server/connection.hpp"
#include "server/replyWriter.hpp"
#include "tilvane/tilvane.hpp"

namespace tilvane::server {

// The token gate in front of dispatchJsonRequest.
std::string dispatchHttpRequest(const Json& jsonMessage, const http::fields& headers);
// The gate alone: its own answer ("getGlobalToken" without a valid token),
// none when the request may go on to its handler, or ReqDeniedException.
std::optional<std::string> tokenGate(const Json& jsonMessage, const http::fields& headers);

// A JSON request that passed the token gate: its handler answers it, now or
// later from any thread.
struct HandlerRoute {
  Json jsonMessage;
  DefaultHeader defaultHeader;
};

// The endpoint's answer to `request` (refused, or answered by a string-form
// handler) or the handler it goes on to. Raises what the error table maps.
std::variant<HttpReply, HandlerRoute> answerJsonRequest(const Request& request,
                                                        const DefaultHeader& defaultHeader);

// The reply of a handler that answers at once, which needs no reply object
// to answer through; none for a deferred one.
std::optional<HttpReply> answerAtOnce(const HandlerRoute& handled);
// Dispatches the request with a reply object and waits, on the loop, for its
// outcome from whichever thread settles it; a hang-up or a stop gives up
// the wait and cancels the request.
asio::awaitable<HttpReply> answerDeferred(Connection& connection, const HandlerRoute& handled);

}  // namespace tilvane::server
