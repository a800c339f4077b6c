#include <cxxabi.h>

#include "core/dispatch.hpp"

#include "core/globals.hpp"
#include "core/json.hpp"
#include "core/requestLogger.hpp"
#include "core/requestMap.hpp"

namespace tilvane {

namespace {

// Every boundary above answers std::exception kinds; anything else thrown by
// a handler (`throw 42;`) would pass all of them and drop the connection or
// the page's request without a reply.
template <class Call>
std::string callHandler(Call&& call) {
  try {
    return call();
  } catch (abi::__forced_unwind&) {
    throw;
  } catch (const std::exception&) {
    throw;
  } catch (...) {
    throw std::runtime_error("the request handler failed with an unknown error");
  }
}

std::string callHandler(const JsonHandler& callback, const Json& data) {
  return callHandler([&] { return callback(data); });
}

// An ordinary handler in the form of a deferred one, as every entry is called
// through a reply.
void answerAtOnce(const JsonHandler& callback, const Json& data, Reply reply) {
  reply.resolve(callback(data));
}

// The request's name; the message must be an object with "request".
std::string requestName(const Json& jsonMessage) {
  if (!jsonMessage.is_object())
    throw Json::type_error::create(302, "request message must be a JSON object, not " +
                                            std::string(jsonMessage.type_name()),
                                   &jsonMessage);
  const Json& requestMember = jsonMessage.at("request");
  return requestMember.is_string() ? requestMember.get_ref<const std::string&>() : std::string();
}

std::string globalTokenReply() {
  return Json{{"useGlobalToken", tilvaneSettings.useGlobalToken}}.dump();
}

// The synchronous dispatch; with `leaveDeferred`, a deferred handler is left
// alone (nullopt, nothing recorded) for a caller that answers it by a reply.
std::optional<std::string> dispatchNow(const Json& jsonMessage, bool leaveDeferred) {
  const std::string name = requestName(jsonMessage);
  if (name == "getGlobalToken") return globalTokenReply();
  // Held for the call: a registration meanwhile replaces it for later requests only.
  const RequestRegistry::Entry entry = tilvaneVars->reqMapStore.find(name);
  if (leaveDeferred && entry && entry->deferredCallback) return std::nullopt;
  if (tilvaneVars->requestLogger) requestLogger::record(jsonMessage.dump());
  if (!entry) throw ReqUnknownException("404 - Request unknown");
  return callHandler(entry->nativeCallback, jsonMessage.at("data"));
}

}  // namespace

std::string dispatchJsonRequest(const Json& jsonMessage) { return *dispatchNow(jsonMessage, false); }

namespace {

// The request's name where a page's message gives it, first and unescaped,
// as the page client writes it ({"request":"name",...); empty for any other
// text. Only a hint of which handler to expect: the message is read in full
// before anything is called.
std::string_view leadingRequestName(std::string_view body) {
  constexpr std::string_view prefix = "{\"request\":\"";
  if (!body.starts_with(prefix)) return {};
  const std::size_t end = body.find_first_of("\"\\", prefix.size());
  if (end == std::string_view::npos || body[end] != '"') return {};
  return body.substr(prefix.size(), end - prefix.size());
}

}  // namespace

std::optional<std::string> dispatchStringRequest(const std::string& body) {
  if (tilvaneVars->requestLogger) return std::nullopt;
  // Known before the text is read, so that a message for another handler,
  // or a text that is no such message, is read once, the general way.
  const std::string_view name = leadingRequestName(body);
  if (name.empty() || name == "getGlobalToken") return std::nullopt;
  const RequestRegistry::Entry entry = tilvaneVars->reqMapStore.find(std::string(name));
  if (!entry || (!entry->oneString && !entry->twoString)) return std::nullopt;
  StringMessage message;
  if (!readStringMessage(body, message)) return std::nullopt;
  if (entry->oneString && message.argCount >= 1)
    return callHandler([&] { return (*entry->oneString)(message.args[0]); });
  if (entry->twoString && message.argCount >= 2)
    return callHandler([&] { return (*entry->twoString)(message.args[0], message.args[1]); });
  return std::nullopt;
}

std::optional<std::string> dispatchAtOnce(const Json& jsonMessage) { return dispatchNow(jsonMessage, true); }

void dispatchJsonRequest(const Json& jsonMessage, Reply reply) {
  RequestRegistry::Entry entry;
  const Json* data = nullptr;
  try {
    const std::string name = requestName(jsonMessage);
    if (name == "getGlobalToken") {
      reply.resolve(globalTokenReply());
      return;
    }
    if (tilvaneVars->requestLogger) requestLogger::record(jsonMessage.dump());
    entry = requestMap::getEntry(name);
    data = &jsonMessage.at("data");
  } catch (abi::__forced_unwind&) {
    throw;
  } catch (const ReqUnknownException&) {
    reply.fail(ErrorKind::unknownRequest, std::current_exception());
    return;
  } catch (...) {
    reply.fail(ErrorKind::internal, std::current_exception());
    return;
  }
  try {
    if (entry->deferredCallback)
      entry->deferredCallback(*data, reply);
    else
      answerAtOnce(entry->nativeCallback, *data, reply);
  } catch (abi::__forced_unwind&) {
    throw;
  } catch (...) {
    reply.fail(std::current_exception());
  }
}

}  // namespace tilvane
