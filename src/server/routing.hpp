// The routing of each request by its path alone: the index page, files of
// the served folder, "/ws", and the JSON endpoint; then its answer.
#pragma once

#include <string>
#include <string_view>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "server/connection.hpp"
#include "server/endpoint.hpp"
#include "server/replyWriter.hpp"

namespace tilvane::server {

// The request goes on as a WebSocket session.
struct WebSocketRoute {};

using Route = std::variant<HttpReply, WebSocketRoute, HandlerRoute>;

struct HttpRenderer;

// The routing decision for one request, by its path alone.
Route routeRequest(HttpRenderer& renderer, const Request& request);

// Whether the "connection" header asks for an upgrade: such a connection is
// closed once its request has been handled.
bool wantsUpgrade(const Request& request);

// Answers one request: writes its reply, or runs its WebSocket session to the
// end. Fails when the reply cannot be written. Completes with whether the
// connection may carry a further request.
asio::awaitable<bool> handleRequest(Connection& connection, Request request);

}  // namespace tilvane::server
