#include "server/wsSession.hpp"

#include <algorithm>
#include <optional>

#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>

#include "core/json.hpp"
#include "core/logging.hpp"
#include "server/httpRenderer.hpp"
#include "server/replyWriter.hpp"
#include "server/wsConnection.hpp"
#include "server/wsRequests.hpp"

namespace tilvane::server {

namespace websocket = beast::websocket;

namespace {

// How a socket ends when its page went away without a close frame.
bool isPageGone(const boost::system::error_code& ec) {
  return ec == asio::error::connection_reset || ec == asio::error::not_connected || ec == asio::error::eof ||
         ec == asio::error::broken_pipe || ec == beast::error::timeout;
}

// Every message is logged as it arrives (an auth message without its
// token); the channel's own messages are then answered, others ignored.
void receive(PageRequests& requests, const std::string& text) {
  std::optional<Json> message;
  // Pages send objects; anything else is not worth a parse.
  if (text.find('{') != std::string::npos) {
    try {
      message = parseJson(text);
    } catch (const Json::exception&) {
      // not JSON: only logged
    }
  }
  TILVANE_LOG(Info, "Received packet: " + logPreview(loggedPacket(text, message ? &*message : nullptr)));
  if (!message) {
    requests.refuseUnreadable(text);
    return;
  }
  try {
    requests.handle(std::move(*message));
  } catch (const std::exception& e) {
    // Such as the random source failing for a fresh token: this message
    // goes unanswered, the page stays.
    TILVANE_LOG(Error, std::string("A /ws message could not be answered: ") + e.what());
  }
}

}  // namespace

asio::awaitable<void> webSocketSession(Connection& connection, Request request) {
  if (const auto asked = request.find(http::field::sec_websocket_protocol); asked != request.end()) {
    logging::printLine("Socket tried to use an unknown protocol: the page asked for '" +
                       std::string(asked->value()) + "', no subprotocol is offered");
    HttpReply refusal = errorReply(http::status::bad_request, "400 - Unknown WebSocket subprotocol",
                               connection.loop.renderer.core.responseHttpHeader);
    co_await writeReply(connection, std::move(refusal), request.version(), false);
    co_return;
  }

  auto page = std::make_shared<WsConnection>(std::move(connection.socket), connection.loop.limits);
  connection.page = page;
  connection.expiresNever();  // the WebSocket stream keeps its own time from here
  auto& ws = page->stream();
  HttpRenderer& renderer = connection.loop.renderer;
  auto& pages = renderer.connections;
  const auto requests = std::make_shared<PageRequests>(renderer, page);
  try {
    co_await ws.async_accept(request, asio::use_awaitable);
    if (connection.stopping) {
      page->closeWith(websocket::close_code::going_away);
    } else {
      pages.push_back(page);
      // The first page of the loop takes the calls made before it came.
      renderer.core.calls.pageReady(CallQueue::server);
    }
    beast::flat_buffer buffer;
    // Until the page has passed auth only small messages are read at all.
    const std::size_t messageLimit = ws.read_message_max();
    const auto unauthorisedLimit =
        static_cast<std::size_t>(std::max<std::int64_t>(renderer.core.settings.maxUnauthorisedBytes, 1));
    while (!connection.stopping || page->stream().is_open()) {
      ws.read_message_max(requests->authorised() ? messageLimit : std::min(messageLimit, unauthorisedLimit));
      co_await ws.async_read(buffer, asio::use_awaitable);
      if (ws.got_binary()) {
        logging::printLine("Socket error: binary messages are not accepted");
        break;
      }
      const std::string text = beast::buffers_to_string(buffer.data());
      buffer.consume(buffer.size());
      receive(*requests, text);
    }
  } catch (const boost::system::system_error& e) {
    if (e.code() == websocket::error::closed) {
      // closed as agreed
    } else if (isPageGone(e.code())) {
      // A tab that closes or reloads often just drops its socket: normal.
      TILVANE_LOG(Debug, "Socket error: " + e.code().message());
    } else {
      logging::printLine("Socket error: " + e.code().message());
    }
  }
  requests->cancelAll();
  std::erase(pages, page);
  page->end();
}

void push(HttpRenderer& renderer, const std::string& functionName, const std::string& args) {
  auto& connections = renderer.connections;
  if (connections.empty()) return;
  const auto message =
      std::make_shared<const std::string>(frontendCallMessage(functionName, args));
  std::vector<std::shared_ptr<WsConnection>> stillOpen;
  stillOpen.reserve(connections.size());
  for (auto& connection : connections) {
    if (!connection->isOpen()) continue;
    connection->send(message);
    stillOpen.push_back(std::move(connection));
  }
  connections = std::move(stillOpen);
}

}  // namespace tilvane::server
