#include "server/wsSession.hpp"

#include <iostream>

#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>

#include "core/json.hpp"
#include "core/logging.hpp"

namespace tilvane::server {

namespace websocket = beast::websocket;

WsConnection::WsConnection(tcp::socket&& stream) : ws_(std::move(stream)) {
  // Beast's idle timeout with pings finds pages that vanished without a close.
  ws_.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
  ws_.text(true);
}

void WsConnection::send(std::shared_ptr<const std::string> message) {
  outbox_.push_back(std::move(message));
  if (outbox_.size() == 1) writeFront();
}

void WsConnection::writeFront() {
  ws_.async_write(asio::buffer(*outbox_.front()),
                  [self = shared_from_this()](boost::system::error_code ec, std::size_t) {
                    if (ec) {
                      if (!self->ended_) TILVANE_LOG(Error, "Call frontend error: " + ec.message());
                      self->outbox_.clear();
                      self->end();
                      return;
                    }
                    self->outbox_.pop_front();
                    if (!self->outbox_.empty()) self->writeFront();
                  });
}

void WsConnection::end() {
  ended_ = true;
  boost::system::error_code ignored;
  beast::get_lowest_layer(ws_).close(ignored);
}

asio::awaitable<void> webSocketSession(tcp::socket stream, Request request) {
  if (const auto asked = request.find(http::field::sec_websocket_protocol); asked != request.end()) {
    std::cout << "Socket tried to use an unknown protocol: the page asked for '" << asked->value()
              << "', no subprotocol is offered" << std::endl;
    Reply refusal = errorReply(http::status::bad_request, "400 - Unknown WebSocket subprotocol",
                               tilvaneVars->responseHttpHeader);
    co_await writeReply(stream, std::move(refusal), request.version(), false);
    co_return;
  }

  auto connection = std::make_shared<WsConnection>(std::move(stream));
  auto& ws = connection->stream();
  try {
    co_await ws.async_accept(request, asio::use_awaitable);
    getInstance().connections.push_back(connection);
    beast::flat_buffer buffer;
    while (connection->isOpen()) {
      co_await ws.async_read(buffer, asio::use_awaitable);
      if (ws.got_binary()) {
        std::cout << "Socket error: binary messages are not accepted" << std::endl;
        break;
      }
      TILVANE_LOG(Info, "Received packet: " + logPreview(beast::buffers_to_string(buffer.data())));
      buffer.consume(buffer.size());
    }
  } catch (const boost::system::system_error& e) {
    std::cout << "Socket error: " << e.code().message() << std::endl;
  }
  connection->end();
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
