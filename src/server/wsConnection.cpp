/*
 * Sends text messages to one page in order, and ends its stream by a timed close handshake or by
 * closing the socket outright. Queue, byte count and flags are shared by the public calls and the
 * completion handlers without a lock, so these must not overlap. Each finished write starts the
 * next one, or the close if one was asked for meanwhile.
 */
#include "server/wsConnection.hpp"

#include <algorithm>

#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/websocket.hpp>

#include "core/logging.hpp"

namespace tilvane::server {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;

WsConnection::WsConnection(asio::ip::tcp::socket&& stream, const TimeLimits& limits)
    : ws_(std::move(stream)), limits_(limits), closeLimit_(ws_.get_executor()) {
  ws_.set_option(TimeLimits::webSocket());
  // Beast names itself and its version in every handshake answer unless a
  // Server header is already there; name the application's library instead.
  ws_.set_option(websocket::stream_base::decorator(
      [](websocket::response_type& response) { response.set(http::field::server, "tilvane"); }));
  ws_.text(true);
}

void WsConnection::send(std::shared_ptr<const std::string> message) {
  if (ended_ || closing_) return;
  // A negative setting counts as 0. The queued bytes include the message in flight: with a limit
  // of 1000 and 900 queued, 200 more make 1100 and close the page, while 5000 into an empty queue
  // go out.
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
  // The buffer only points into the front string, so that entry must stay queued until the handler
  // runs; the handler's `self` keeps the whole object alive as long.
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
  // The limit starts now, so it covers the write still in flight as well as the page's answer.
  closeLimit_.expires_after(limits_.closeHandshake(limitMs));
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

// Setting the flag first keeps a write that fails because of this close from being logged as an
// error. Repeated calls do no harm.
void WsConnection::end() {
  ended_ = true;
  closeLimit_.cancel();
  boost::system::error_code ignored;
  beast::get_lowest_layer(ws_).close(ignored);
}

}  // namespace tilvane::server
