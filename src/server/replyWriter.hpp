// What an HTTP answer is (HttpReply), how an error becomes one, and how it
// is written: lower-case header names, a body length, the file in pieces.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/beast/core/buffers_suffix.hpp>
#include <boost/beast/http/status.hpp>

#include "core/sharedTypes.hpp"
#include "server/connection.hpp"
#include "tilvane/tilvane.hpp"

namespace tilvane::server {

// The default headers as a request found them when it started.
using DefaultHeader = std::shared_ptr<const std::vector<HeaderPair>>;

// An HTTP answer (not to be confused with tilvane::Reply, the handler's
// side of a request): a status, a body or a file, and headers.
struct HttpReply {
  http::status status = http::status::ok;
  std::string body;
  std::vector<HeaderPair> headers;
  // When set, the body is this file instead of `body`.
  std::shared_ptr<ServedFile> file = nullptr;
  // Sent before `headers` when not empty ("Content-Type" of a file).
  std::string_view contentType = {};
  // Sent after `headers` when set.
  DefaultHeader defaultHeader = nullptr;
  // The "global-token" header's value, sent first when set.
  std::shared_ptr<const std::string> token = nullptr;
};

// A 200 with ("Content-Type", contentType) followed by the default headers.
HttpReply typedReply(std::string_view contentType, const DefaultHeader& defaultHeader);

// The status and message of the error table, for the error being handled
// (call inside a catch block) or for a request's failed outcome; "/ws"
// answers with them as POST does.
struct ErrorAnswer {
  http::status status;
  std::string message;
};
ErrorAnswer errorAnswerForCurrentError();
ErrorAnswer errorAnswerFor(const ReplyOutcome& outcome);

// {"error": code, "value": message} with the given headers.
HttpReply errorReply(http::status status, std::string_view message, std::vector<HeaderPair> headers);
// Called inside a catch block: the reply for the error being handled, with
// the default headers.
HttpReply replyForCurrentError(const DefaultHeader& defaultHeader);

// Writes `reply` with lower-case header names and a body length; for a
// HEAD request the headers only. Each piece must go out within the body
// time limit.
asio::awaitable<void> writeReply(Connection& connection, HttpReply reply, unsigned version, bool keepAlive,
                                 bool headOnly = false);

// What a reply without a file leaves unwritten once the socket has taken
// what it takes at once (often all of it): a reply that goes out whole costs
// no trip through the loop, nor a coroutine frame.
using TwoBuffers = std::array<asio::const_buffer, 2>;
using Unwritten = beast::buffers_suffix<TwoBuffers>;
Unwritten writeAtOnce(Connection& connection, const HttpReply& reply, unsigned version, bool keepAlive,
                      bool headOnly);
// The rest piece by piece, each within the body time limit.
asio::awaitable<void> writeRest(Connection& connection, Unwritten rest);

}  // namespace tilvane::server
