// The "/ws" channel: pages register on it and receive the calls that native
// code pushes into them.
#pragma once

#include <deque>
#include <memory>
#include <string>

#include <boost/beast/websocket/stream.hpp>

#include "server/httpRenderer.hpp"

namespace tilvane::server {

class WsConnection : public std::enable_shared_from_this<WsConnection> {
 public:
  explicit WsConnection(tcp::socket&& stream);

  bool isOpen() const { return !ended_ && ws_.is_open(); }
  // Queues one text message; Beast allows one write in flight per stream.
  void send(std::shared_ptr<const std::string> message);
  // Closes the socket; the next push drops the connection.
  void end();

  beast::websocket::stream<tcp::socket>& stream() { return ws_; }

 private:
  void writeFront();

  beast::websocket::stream<tcp::socket> ws_;
  std::deque<std::shared_ptr<const std::string>> outbox_;
  bool ended_ = false;
};

// Upgrades the request and reads the page's messages until it goes away.
asio::awaitable<void> webSocketSession(tcp::socket stream, Request request);

// Sends {"function":name,"args":[args]} to every open page and drops the
// closed ones. Loop thread only.
void push(const std::string& functionName, const std::string& args);

}  // namespace tilvane::server
