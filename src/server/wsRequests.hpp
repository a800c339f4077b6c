// Requests over a page's "/ws" socket: the token check the socket passes
// once, requests answered on the same socket (each by its number), progress,
// and cancellation by the page or by the socket going away.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>

#include "core/core.hpp"
#include "server/connection.hpp"

namespace tilvane::server {

struct HttpRenderer;

class PageRequests : public std::enable_shared_from_this<PageRequests> {
 public:
  PageRequests(HttpRenderer& renderer, std::shared_ptr<WsConnection> page)
      : renderer_(renderer), page_(std::move(page)) {}

  // Takes one parsed text message: an auth, a request or a cancel. False for
  // any other message, which has no effect.
  bool handle(Json message);
  // Takes a text message that is not JSON the loop may read (broken, or
  // nested too deeply): one that names a request number is refused under it.
  // False when it names none.
  bool refuseUnreadable(std::string_view text);
  // Whether the page may send requests: it passed auth, or none is asked.
  bool authorised() const;
  // The page went away: every request still open is cancelled. Loop thread.
  void cancelAll();

 private:
  void authorise(const Json& token);
  void answerRequest(Json message, const Json& requestId, std::int64_t id);
  void cancel(std::int64_t requestId);
  // The reply's outcome and progress, posted onto the loop.
  void settled(std::int64_t id, ReplyOutcome outcome);
  void progressed(std::int64_t id, const Json& value);
  void sendError(const Json& requestId, ErrorKind kind, http::status status, std::string_view message);
  void send(const Json& message);

  HttpRenderer& renderer_;
  std::shared_ptr<WsConnection> page_;
  bool authorised_ = false;
  bool gone_ = false;
  // Open requests by their number: each one's canceller.
  std::unordered_map<std::int64_t, std::function<void()>> open_;
  // Reports of this page's requests posted onto the loop and not yet taken.
  std::shared_ptr<std::atomic<int>> posted_ = std::make_shared<std::atomic<int>>(0);
};

// The text of a received message as its log line shows it: an auth
// message's token is never written out.
std::string loggedPacket(std::string_view text, const Json* parsed);

}  // namespace tilvane::server
