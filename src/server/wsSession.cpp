#include "server/wsSession.hpp"

#include <algorithm>
#include <iostream>
#include <optional>

#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>

#include "core/json.hpp"
#include "core/logging.hpp"
#include "server/httpRenderer.hpp"
#include "server/wsRequests.hpp"

namespace tilvane::server {

namespace websocket = beast::websocket;

WsConnection::WsConnection(tcp::socket&& stream)
    : ws_(std::move(stream)), closeLimit_(ws_.get_executor()) {
  // Beast's idle timeout with pings finds pages that vanished without a close.
  ws_.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
  // Beast names itself and its version in every handshake answer unless a
  // Server header is already there; name the application's library instead.
  ws_.set_option(websocket::stream_base::decorator(
      [](websocket::response_type& response) { response.set(http::field::server, "tilvane"); }));
  ws_.text(true);
}

void WsConnection::send(std::shared_ptr<const std::string> message) {
  if (ended_ || closing_) return;
  const auto limit = static_cast<std::uint64_t>(std::max<std::int64_t>(tilvaneSettings.maxPushQueueBytes, 0));
  // A message into an empty queue always goes: a page that keeps up is
  // never dropped for one large push.
  if (!outbox_.empty() && queuedBytes_ + message->size() > limit) {
    TILVANE_LOG(Warn, "Page dropped: it does not read its pushes (" +
                          std::to_string(queuedBytes_ + message->size()) + " bytes queued, limit " +
                          std::to_string(limit) + ")");
    closeWith(websocket::close_code::policy_error);
    return;
  }
  queuedBytes_ += message->size();
  outbox_.push_back(std::move(message));
  if (!writing_) writeFront();
}

void WsConnection::writeFront() {
  writing_ = true;
  ws_.async_write(asio::buffer(*outbox_.front()),
                  [self = shared_from_this()](boost::system::error_code ec, std::size_t) {
                    self->writing_ = false;
                    if (ec) {
                      if (!self->ended_) TILVANE_LOG(Error, "Call frontend error: " + ec.message());
                      self->outbox_.clear();
                      self->queuedBytes_ = 0;
                      self->end();
                      return;
                    }
                    self->queuedBytes_ -= self->outbox_.front()->size();
                    self->outbox_.pop_front();
                    if (self->closing_)
                      self->startClose();
                    else if (!self->outbox_.empty())
                      self->writeFront();
                  });
}

void WsConnection::closeWith(websocket::close_code code, std::int64_t limitMs) {
  if (ended_ || closing_) return;
  closing_ = true;
  closeCode_ = code;
  // Only the message already on the wire is finished; the rest is dropped.
  while (outbox_.size() > (writing_ ? 1u : 0u)) {
    queuedBytes_ -= outbox_.back()->size();
    outbox_.pop_back();
  }
  if (limitMs < 0 || limitMs > tilvaneSettings.bodyTimeoutMs) limitMs = tilvaneSettings.bodyTimeoutMs;
  closeLimit_.expires_after(std::chrono::milliseconds(limitMs));
  closeLimit_.async_wait([self = shared_from_this()](boost::system::error_code ec) {
    if (!ec) self->end();
  });
  if (!writing_) startClose();
}

void WsConnection::startClose() {
  writing_ = true;
  ws_.async_close(closeCode_, [self = shared_from_this()](boost::system::error_code) {
    self->writing_ = false;
    self->end();
  });
}

void WsConnection::end() {
  ended_ = true;
  closeLimit_.cancel();
  boost::system::error_code ignored;
  beast::get_lowest_layer(ws_).close(ignored);
}

namespace {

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
  if (!message) return;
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
    std::cout << "Socket tried to use an unknown protocol: the page asked for '" << asked->value()
              << "', no subprotocol is offered" << std::endl;
    Reply refusal = errorReply(http::status::bad_request, "400 - Unknown WebSocket subprotocol",
                               tilvaneVars->responseHttpHeader);
    co_await writeReply(connection, std::move(refusal), request.version(), false);
    co_return;
  }

  auto page = std::make_shared<WsConnection>(std::move(connection.socket));
  connection.page = page;
  connection.allowForever();  // the WebSocket stream keeps its own time from here
  auto& ws = page->stream();
  auto& pages = getInstance().connections;
  const auto requests = std::make_shared<PageRequests>(page);
  try {
    co_await ws.async_accept(request, asio::use_awaitable);
    if (connection.stopping) {
      page->closeWith(websocket::close_code::going_away);
    } else {
      pages.push_back(page);
      // The first page of the loop takes the calls made before it came.
      tilvaneVars->calls.pageReady(CallQueue::server);
    }
    beast::flat_buffer buffer;
    while (!connection.stopping || page->stream().is_open()) {
      co_await ws.async_read(buffer, asio::use_awaitable);
      if (ws.got_binary()) {
        std::cout << "Socket error: binary messages are not accepted" << std::endl;
        break;
      }
      const std::string text = beast::buffers_to_string(buffer.data());
      buffer.consume(buffer.size());
      receive(*requests, text);
    }
  } catch (const boost::system::system_error& e) {
    if (e.code() != websocket::error::closed) std::cout << "Socket error: " << e.code().message() << std::endl;
  }
  requests->cancelAll();
  std::erase(pages, page);
  page->end();
}

void push(const std::string& functionName, const std::string& args) {
  auto& connections = getInstance().connections;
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
