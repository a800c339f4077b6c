#include "server/wsRequests.hpp"

#include <boost/asio/post.hpp>
#include <boost/beast/http/fields.hpp>

#include <cxxabi.h>

#include <limits>
#include <optional>

#include "core/errorKinds.hpp"
#include "core/logging.hpp"
#include "server/globalToken.hpp"
#include "server/httpRenderer.hpp"
#include "server/replyWriter.hpp"
#include "server/wsConnection.hpp"

namespace tilvane::server {

namespace {

// Request numbers are the page's own; only integers can be told apart
// safely, and only those that come back as they were sent.
std::optional<std::int64_t> requestNumber(const Json& value) {
  if (value.is_number_unsigned()) {
    const auto number = value.get<std::uint64_t>();
    if (number > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    return static_cast<std::int64_t>(number);
  }
  if (value.is_number_integer()) return value.get<std::int64_t>();
  return std::nullopt;
}

// The "requestId" member of the top-level object of a text that could not
// be read as JSON (too deeply nested, or broken further on), when the text
// names one before that; the number as written. A linear scan that only
// follows strings and nesting.
std::optional<Json> topLevelRequestId(std::string_view text) {
  int depth = 0;
  bool inObject = false, expectKey = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '"') {
      std::size_t end = i + 1;
      while (end < text.size() && text[end] != '"') end += text[end] == '\\' ? 2 : 1;
      if (end >= text.size()) return std::nullopt;
      if (depth == 1 && inObject && expectKey && text.substr(i + 1, end - i - 1) == "requestId") {
        std::size_t at = text.find_first_not_of(" \t\r\n", end + 1);
        if (at == std::string_view::npos || text[at] != ':') return std::nullopt;
        at = text.find_first_not_of(" \t\r\n", at + 1);
        if (at == std::string_view::npos) return std::nullopt;
        const std::size_t numberEnd = text.find_first_not_of("-+0123456789.eE", at);
        try {
          Json number = Json::parse(text.substr(at, numberEnd - at));
          if (number.is_number()) return number;
        } catch (const Json::exception&) {
        }
        return std::nullopt;
      }
      expectKey = false;
      i = end;
    } else if (c == '{' || c == '[') {
      if (++depth == 1) inObject = c == '{', expectKey = inObject;
    } else if (c == '}' || c == ']') {
      if (--depth <= 0) return std::nullopt;
    } else if (c == ',' && depth == 1) {
      expectKey = inObject;
    }
  }
  return std::nullopt;
}

std::string compact(const Json& message) {
  // A handler's reply may hold any bytes; the message must still be sent.
  return message.dump(-1, ' ', false, Json::error_handler_t::replace);
}

}  // namespace

std::string loggedPacket(std::string_view text, const Json* parsed) {
  if (parsed && parsed->is_object() && parsed->contains("auth")) {
    Json shown = *parsed;
    shown["auth"] = "(token hidden)";
    return compact(shown);
  }
  // A broken auth message may still hold a token.
  if (!parsed && text.find("\"auth\"") != std::string_view::npos)
    return "(" + std::to_string(text.size()) + " bytes that are not JSON but name \"auth\": not shown)";
  return std::string(text);
}

bool PageRequests::handle(Json message) {
  if (!message.is_object()) return false;
  if (const auto auth = message.find("auth"); auth != message.end() && message.size() == 1) {
    authorise(*auth);
    return true;
  }
  if (const auto cancelled = message.find("cancel"); cancelled != message.end() && message.size() == 1) {
    const auto number = requestNumber(*cancelled);
    if (!number) return false;
    cancel(*number);
    return true;
  }
  const auto requestId = message.find("requestId");
  if (requestId == message.end()) return false;
  const Json id = *requestId;
  // Every message that names a request number gets one answer under that
  // very number, a refusal when it cannot be carried exactly.
  const auto number = requestNumber(id);
  if (!number) {
    sendError(id, ErrorKind::internal, http::status::internal_server_error,
              "server error: requestId must be an integer from -2^63 to 2^63-1");
    return true;
  }
  if (!message.contains("request")) {
    // What a POST of the same body is answered.
    sendError(id, ErrorKind::internal, http::status::internal_server_error, errorKinds::invalidJson);
    return true;
  }
  // Recorded and dispatched as the same request POSTed would be.
  message.erase("requestId");
  answerRequest(std::move(message), id, *number);
  return true;
}

bool PageRequests::refuseUnreadable(std::string_view text) {
  const std::optional<Json> id = topLevelRequestId(text);
  if (!id) return false;
  sendError(*id, ErrorKind::internal, http::status::internal_server_error, errorKinds::invalidJson);
  return true;
}

bool PageRequests::authorised() const { return authorised_ || !renderer_.core.settings.useGlobalToken; }

void PageRequests::authorise(const Json& token) {
  bool valid = !renderer_.core.settings.useGlobalToken;
  if (!valid && token.is_string()) {
    // Exactly the check a POSTed request's header gets.
    try {
      http::fields headers;
      headers.set("global-token", token.get<std::string>());
      valid = globalToken::checkToken(*renderer_.globalTokens, headers);
    } catch (const std::exception&) {
      valid = false;  // not a token at all
    }
  }
  authorised_ = valid;
  send(Json{{"auth", valid ? "ok" : "denied"}});
}

// A number still open is refused before anything else: its answer could not
// be told from the first one's.
void PageRequests::answerRequest(Json message, const Json& requestId, std::int64_t id) {
  if (open_.contains(id)) {
    sendError(requestId, ErrorKind::internal, http::status::internal_server_error,
              "server error: request number " + std::to_string(id) + " is still open");
    return;
  }
  // The socket's token check, made once when the page authorised it.
  const Guard guard = !renderer_.core.settings.useGlobalToken || authorised_ ? Guard::passed : Guard::refused;
  std::optional<Dispatcher::Call> call;
  try {
    call.emplace(renderer_.core.dispatch.prepare(message, guard));
  } catch (abi::__forced_unwind&) {
    throw;
  } catch (...) {
    const ErrorAnswer answer = errorAnswerForCurrentError();
    sendError(requestId, errorKinds::kindOf(std::current_exception(), ErrorKind::internal), answer.status,
              answer.message);
    return;
  }
  if (const auto& builtIn = call->builtIn()) {
    // The answer to "getGlobalToken" brings the page its first token.
    const std::string token = globalToken::byteToString(globalToken::getFreshToken(*renderer_.globalTokens));
    send(Json{{"requestId", requestId}, {"result", *builtIn}, {"token", token}});
    return;
  }
  auto loop = renderer_.io.get_executor();
  std::weak_ptr<PageRequests> weak = weak_from_this();
  // Reports from other threads are posted onto the loop. One made on the
  // loop (an ordinary handler answers inside the dispatch) is taken at once,
  // unless a posted one is still on its way: the page sees progress and the
  // outcome in the order the handler reported them.
  const auto deliver = [weak, loop, posted = posted_](auto report) {
    if (loop.running_in_this_thread() && posted->load() == 0) {
      if (const auto self = weak.lock()) report(*self);
      return;
    }
    posted->fetch_add(1);
    asio::post(loop, [weak, posted, report = std::move(report)]() mutable {
      posted->fetch_sub(1);
      if (const auto self = weak.lock()) report(*self);
    });
  };
  ::tilvane::Reply reply = detail::newReply(call->name(), {[deliver, id](ReplyOutcome outcome) {
                                  deliver([id, outcome = std::move(outcome)](PageRequests& self) mutable {
                                    self.settled(id, std::move(outcome));
                                  });
                                },
                                [deliver, id](const Json& value) {
                                  deliver([id, value](PageRequests& self) { self.progressed(id, value); });
                                }});
  open_.emplace(id, detail::canceller(reply));
  call->through(reply);
}

void PageRequests::cancel(std::int64_t requestId) {
  const auto it = open_.find(requestId);
  if (it == open_.end()) return;  // settled already, or never sent: nothing to do
  const auto canceller = std::move(it->second);
  open_.erase(it);
  canceller();
}

void PageRequests::cancelAll() {
  gone_ = true;
  auto open = std::move(open_);
  open_.clear();
  for (auto& [id, canceller] : open) canceller();
}

void PageRequests::settled(std::int64_t id, ReplyOutcome outcome) {
  // A request the page cancelled is no longer open: it waits for nothing.
  if (open_.erase(id) == 0 || gone_) return;
  if (outcome.resolved) {
    // Every answer is built like this one: spare it the object.
    page_->send(std::make_shared<const std::string>(R"({"requestId":)" + std::to_string(id) +
                                                    R"(,"result":)" + compact(Json(std::move(outcome.text))) + "}"));
    return;
  }
  const ErrorAnswer answer = errorAnswerFor(outcome);
  sendError(id, outcome.kind, answer.status, answer.message);
}

void PageRequests::progressed(std::int64_t id, const Json& value) {
  if (gone_ || !open_.contains(id)) return;
  send(Json{{"requestId", id}, {"progress", value}});
}

void PageRequests::sendError(const Json& requestId, ErrorKind kind, http::status status,
                             std::string_view message) {
  send(Json{{"requestId", requestId},
            {"error", Json{{"kind", errorKindName(kind)},
                           {"message", message},
                           {"status", static_cast<unsigned>(status)}}}});
}

void PageRequests::send(const Json& message) {
  page_->send(std::make_shared<const std::string>(compact(message)));
}

}  // namespace tilvane::server
