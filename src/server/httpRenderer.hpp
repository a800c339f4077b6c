// The server-mode renderer: its one instance, the routing of each request
// (index page, files of the served folder, "/ws", the JSON endpoint) and the
// token gate in front of the dispatcher.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

#include "core/globals.hpp"
#include "server/globalToken.hpp"

namespace tilvane::server {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using Request = http::request<http::string_body>;

inline constexpr std::uint64_t maxBodyBytes = 8 * 1024 * 1024;

class WsConnection;

struct HttpRenderer {
  // Everything of server mode runs on the one thread that drives this.
  asio::io_context io{1};
  // Pages that opened "/ws", in the order they connected; a push drops the
  // ones that are no longer open.
  std::vector<std::shared_ptr<WsConnection>> connections;
  // The ring of the running (or last) server loop; none before the first.
  globalToken::GlobalTokens globalTokens;

  // The running loop's listener and throttle timer, so that a stop can
  // cancel whatever it waits on. Loop thread only.
  tcp::acceptor* acceptor = nullptr;
  asio::steady_timer* throttle = nullptr;
  // Sockets the loop holds open (listener and connections).
  long openDescriptors = 0;
  // The port the running loop listens on, 0 while none listens.
  std::atomic<unsigned short> port{0};

  // Forgets the running loop's listener and timer (a stop then reaches none).
  void unpublishLoop() {
    acceptor = nullptr;
    throttle = nullptr;
    port = 0;
  }
};

// The process-wide renderer; created by initModule, never destroyed.
HttpRenderer& getInstance();

struct Reply {
  http::status status = http::status::ok;
  std::string body;
  std::vector<HeaderPair> headers;
};

// The request goes on as a WebSocket session.
struct WebSocketRoute {};

using Route = std::variant<Reply, WebSocketRoute>;

// The routing decision for one request, by its path alone.
Route routeRequest(const Request& request);

// Whether the "connection" header asks for an upgrade: such a connection is
// closed once its request has been handled.
bool wantsUpgrade(const Request& request);

// Answers one request: writes its reply, or runs its WebSocket session to the
// end. Fails when the reply cannot be written. Completes with whether the
// connection may carry a further request.
asio::awaitable<bool> handleRequest(tcp::socket& stream, Request request);

// The token gate in front of dispatchJsonRequest.
std::string dispatchHttpRequest(const Json& jsonMessage, const http::fields& headers);

// Writes `reply` with lower-case header names and a body length.
asio::awaitable<void> writeReply(tcp::socket& stream, Reply reply, unsigned version,
                                 bool keepAlive);

// {"error": code, "value": message} with the given headers.
Reply errorReply(http::status status, std::string_view message, std::vector<HeaderPair> headers);

// "Content-Type" for a file by its extension.
std::string_view contentTypeFor(std::string_view path);
// Every "../", then every "..", removed: the result cannot leave the folder.
std::string cleanPath(std::string_view requestPath);

}  // namespace tilvane::server
