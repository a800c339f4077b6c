// One page's "/ws" stream: its queue of outgoing messages (one write in
// flight at a time) and its close.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <string>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/websocket/rfc6455.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "server/timeLimits.hpp"

namespace tilvane::server {

class WsConnection : public std::enable_shared_from_this<WsConnection> {
 public:
  WsConnection(boost::asio::ip::tcp::socket&& stream, const TimeLimits& limits);

  bool isOpen() const { return !ended_ && !closing_ && ws_.is_open(); }
  // Queues one text message; Beast allows one write in flight per stream. A
  // page whose queue would pass `maxPushQueueBytes` is dropped instead.
  void send(std::shared_ptr<const std::string> message);
  // Sends a close frame with `code` once the message in flight is out; a
  // page that does not answer within `limitMs` (the body time limit unless
  // given) is cut off.
  void closeWith(boost::beast::websocket::close_code code, std::int64_t limitMs = -1);
  // Closes the socket; the session ends and the page leaves the list.
  void end();

  boost::beast::websocket::stream<boost::asio::ip::tcp::socket>& stream() { return ws_; }

 private:
  void writeFront();
  void startClose();

  boost::beast::websocket::stream<boost::asio::ip::tcp::socket> ws_;
  TimeLimits limits_;
  std::deque<std::shared_ptr<const std::string>> outbox_;
  std::uint64_t queuedBytes_ = 0;
  bool writing_ = false;
  bool closing_ = false;
  bool ended_ = false;
  boost::beast::websocket::close_code closeCode_ = boost::beast::websocket::close_code::normal;
  boost::asio::steady_timer closeLimit_;
};

}  // namespace tilvane::server
