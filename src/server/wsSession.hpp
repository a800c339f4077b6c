// The "/ws" channel: pages register on it and receive the calls that native
// code pushes into them.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "server/connection.hpp"

namespace tilvane::server {

class WsConnection : public std::enable_shared_from_this<WsConnection> {
 public:
  explicit WsConnection(tcp::socket&& stream);

  bool isOpen() const { return !ended_ && !closing_ && ws_.is_open(); }
  // Queues one text message; Beast allows one write in flight per stream. A
  // page whose queue would pass `maxPushQueueBytes` is dropped instead.
  void send(std::shared_ptr<const std::string> message);
  // Sends a close frame with `code` once the message in flight is out; a
  // page that does not answer within `limitMs` (the body time limit unless
  // given) is cut off.
  void closeWith(beast::websocket::close_code code, std::int64_t limitMs = -1);
  // Closes the socket; the session ends and the page leaves the list.
  void end();

  beast::websocket::stream<tcp::socket>& stream() { return ws_; }

 private:
  void writeFront();
  void startClose();

  beast::websocket::stream<tcp::socket> ws_;
  std::deque<std::shared_ptr<const std::string>> outbox_;
  std::uint64_t queuedBytes_ = 0;
  bool writing_ = false;
  bool closing_ = false;
  bool ended_ = false;
  beast::websocket::close_code closeCode_ = beast::websocket::close_code::normal;
  asio::steady_timer closeLimit_;
};

// Upgrades the request and reads the page's messages until it goes away.
asio::awaitable<void> webSocketSession(Connection& connection, Request request);

// Sends {"function":name,"args":[args]} to every open page and drops the
// closed ones. Loop thread only.
void push(const std::string& functionName, const std::string& args);

}  // namespace tilvane::server
