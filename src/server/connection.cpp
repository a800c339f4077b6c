/*
 * Tracks a loop's live connections and ends them on a stop, a close or a missed deadline. Each
 * Connection enters `open` when constructed and leaves it when destroyed. The loop's passes walk
 * raw pointers there, so no connection may be destroyed while one runs.
 */
#include "server/connection.hpp"

#include <boost/beast/websocket/rfc6455.hpp>

#include "server/wsConnection.hpp"

namespace tilvane::server {

Connection::Connection(ServerLoop& l, tcp::socket&& s) : loop(l), socket(std::move(s)) {
  loop.open.push_back(this);
  // Writes are tried at once and must never block the loop.
  boost::system::error_code ignored;
  socket.non_blocking(true, ignored);
}

Connection::~Connection() {
  std::erase(loop.open, this);
  loop.connectionClosed.cancel();
}

void Connection::cancel() {
  boost::system::error_code ignored;
  socket.cancel(ignored);
}

void ServerLoop::stopAll() {
  stopping = true;
  now = Clock::now();
  stopDeadline = now + limits.stop();
  boost::system::error_code ignored;
  acceptor.close(ignored);
  for (Connection* connection : open) {
    connection->stopping = true;
    // Only ever brought forward: with a 5 s stop limit, a deadline 2 s away stays, and one set to
    // never becomes 5 s.
    connection->deadline = std::min(connection->deadline, stopDeadline);
    if (connection->abandonWait) connection->abandonWait();
    if (connection->page)
      connection->page->closeWith(beast::websocket::close_code::going_away, limits.stop().count());
    else if (connection->reading)
      connection->cancel();
  }
}

void ServerLoop::closeAll() {
  stopping = true;
  boost::system::error_code ignored;
  acceptor.close(ignored);
  for (Connection* connection : open) {
    connection->stopping = true;
    if (connection->page) connection->page->end();
    connection->socket.close(ignored);
  }
}

void ServerLoop::sweep(Clock::time_point at) {
  now = at;
  for (Connection* connection : open) {
    // A connection is cancelled once for its timeout; later sweeps pass it by.
    if (connection->deadline > now || connection->timedOut) continue;
    connection->timedOut = true;
    connection->cancel();
  }
}

}  // namespace tilvane::server
