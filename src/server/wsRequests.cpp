#include "server/wsRequests.hpp"

#include <boost/asio/post.hpp>
#include <boost/beast/http/fields.hpp>

#include <cxxabi.h>

#include <optional>

#include "core/errorKinds.hpp"
#include "core/logging.hpp"
#include "server/globalToken.hpp"
#include "server/httpRenderer.hpp"
#include "server/replyWriter.hpp"
#include "server/wsConnection.hpp"

namespace tilvane::server {

namespace {

// Request numbers are the page's own; only integers can be told apart safely.
bool isRequestNumber(const Json& value) { return value.is_number_integer(); }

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
    if (!isRequestNumber(*cancelled)) return false;
    cancel(*cancelled);
    return true;
  }
  const auto requestId = message.find("requestId");
  if (requestId == message.end() || !isRequestNumber(*requestId) || !message.contains("request")) return false;
  const Json id = *requestId;
  // Recorded and dispatched as the same request POSTed would be.
  message.erase("requestId");
  answerRequest(std::move(message), id);
  return true;
}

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
void PageRequests::answerRequest(Json message, const Json& requestId) {
  const std::int64_t id = requestId.get<std::int64_t>();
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

void PageRequests::cancel(const Json& requestId) {
  const auto it = open_.find(requestId.get<std::int64_t>());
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
