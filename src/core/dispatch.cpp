#include "core/dispatch.hpp"

#include <cxxabi.h>

#include "core/errorKinds.hpp"
#include "core/json.hpp"

namespace tilvane {

namespace {

// Every boundary above answers std::exception kinds; anything else thrown by
// a handler (`throw 42;`) would pass all of them and drop the connection or
// the page's request without a reply.
//
// A JSON error a handler raises itself (data.at(0) on an empty array) is its
// own failure: the message was valid, so it must not read as one that was not.
template <class Call>
std::string callHandler(Call&& call) {
  try {
    return call();
  } catch (abi::__forced_unwind&) {
    throw;
  } catch (const Json::exception& e) {
    throw errorKinds::HandlerError(e.what());
  } catch (const std::exception&) {
    throw;
  } catch (...) {
    throw std::runtime_error("the request handler failed with an unknown error");
  }
}

std::string requestName(const Json& message) {
  if (!message.is_object())
    throw Json::type_error::create(302, "request message must be a JSON object, not " +
                                            std::string(message.type_name()),
                                   &message);
  const Json& requestMember = message.at("request");
  return requestMember.is_string() ? requestMember.get_ref<const std::string&>() : std::string();
}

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

std::string Dispatcher::globalTokenReply() const {
  return Json{{"useGlobalToken", settings_.useGlobalToken}}.dump();
}

Dispatcher::Call Dispatcher::prepare(const Json& message, Guard guard, const Lookup* known) const {
  Call call;
  call.name_ = requestName(message);
  if (call.name_ == "getGlobalToken") {
    call.builtIn_ = globalTokenReply();
    return call;
  }
  if (guard == Guard::refused) throw ReqDeniedException(errorKinds::tokenExpired);
  if (guard == Guard::missing) throw ReqDeniedException(errorKinds::tokenMissing);
  if (log_.exists()) log_.record(message.dump());
  call.entry_ = known && known->entry && known->name == call.name_ ? known->entry : registry_.get(call.name_);
  call.data_ = &message.at("data");
  return call;
}

std::string Dispatcher::Call::now() const {
  if (builtIn_) return *builtIn_;
  return callHandler([&] { return entry_->nativeCallback(*data_); });
}

void Dispatcher::Call::through(const Reply& reply) const {
  try {
    if (builtIn_)
      reply.resolve(*builtIn_);
    else if (entry_->deferredCallback)
      entry_->deferredCallback(*data_, reply);
    else
      reply.resolve(entry_->nativeCallback(*data_));
  } catch (abi::__forced_unwind&) {
    throw;
  } catch (const Json::exception& e) {
    reply.fail(std::make_exception_ptr(errorKinds::HandlerError(e.what())));
  } catch (...) {
    reply.fail(std::current_exception());
  }
}

std::string Dispatcher::dispatch(const Json& message, Guard guard) const {
  return prepare(message, guard).now();
}

void Dispatcher::dispatch(const Json& message, const Reply& reply, Guard guard) const {
  std::optional<Call> call;
  try {
    call.emplace(prepare(message, guard));
  } catch (abi::__forced_unwind&) {
    throw;
  } catch (...) {
    reply.fail(errorKinds::kindOf(std::current_exception(), ErrorKind::internal), std::current_exception());
    return;
  }
  call->through(reply);
}

std::optional<std::string> Dispatcher::dispatchText(const std::string& body, Guard guard, Lookup& lookup) const {
  if (guard != Guard::passed || log_.exists()) return std::nullopt;
  // Known before the text is read, so that a message for another handler,
  // or a text that is no such message, is read once, the general way.
  const std::string_view name = leadingRequestName(body);
  if (name.empty() || name == "getGlobalToken") return std::nullopt;
  lookup.name.assign(name);
  lookup.entry = registry_.find(lookup.name);
  const RequestRegistry::Entry& entry = lookup.entry;
  if (!entry || (!entry->oneString && !entry->twoString)) return std::nullopt;
  StringMessage message;
  if (!readStringMessage(body, message)) return std::nullopt;
  if (entry->oneString && message.argCount >= 1)
    return callHandler([&] { return (*entry->oneString)(message.args[0]); });
  if (entry->twoString && message.argCount >= 2)
    return callHandler([&] { return (*entry->twoString)(message.args[0], message.args[1]); });
  return std::nullopt;
}

}  // namespace tilvane
