#include "core/requestMap.hpp"

#include <cxxabi.h>

#include <condition_variable>
#include <mutex>
#include <optional>

#include "core/errorKinds.hpp"
#include "core/json.hpp"
#include "core/logging.hpp"

namespace tilvane {

namespace {

// A deferred handler for the callers that need its text now: waits on the
// calling thread until the reply is settled, and raises a rejection as the
// error kind that stands for it.
std::string awaitDeferred(const std::string& request, const DeferredHandler& callback,
                          const Json& values) {
  struct Box {
    std::mutex mutex;
    std::condition_variable settled;
    std::optional<ReplyOutcome> outcome;
  };
  const auto box = std::make_shared<Box>();
  {
    Reply reply = detail::newReply(request, {[box](ReplyOutcome outcome) {
                            std::lock_guard lock(box->mutex);
                            box->outcome = std::move(outcome);
                            box->settled.notify_all();
                          },
                          nullptr});
    try {
      callback(values, reply);
    } catch (abi::__forced_unwind&) {
      throw;
    } catch (...) {
      reply.fail(std::current_exception());
    }
  }
  std::unique_lock lock(box->mutex);
  box->settled.wait(lock, [&] { return box->outcome.has_value(); });
  ReplyOutcome& outcome = *box->outcome;
  if (outcome.resolved) return std::move(outcome.text);
  errorKinds::rethrow(outcome);
}

// Calls `use` with parseAny(value), without copying a string element: a
// large string reaches the handler as the message holds it.
template <class Use>
std::string withText(const Json& value, Use&& use) {
  // The reference points into the message's value, so `use` must not keep it after returning.
  if (value.is_string()) return use(value.get_ref<const std::string&>());
  return use(value.dump());
}

}  // namespace

// A string comes back without quotes, anything else as compact JSON: "a" gives a, [1, 2] gives
// [1,2] and null gives null.
std::string parseAny(const Json& value) {
  if (value.is_string()) return value.get_ref<const std::string&>();
  return value.dump();
}

namespace requestMap {

ReqFunction jsonEntry(JsonHandler callback, std::string jsSignature) {
  ReqFunction entry;
  entry.nativeCallback = std::move(callback);
  entry.jsSignature = std::move(jsSignature);
  return entry;
}

ReqFunction deferredEntry(const std::string& request, DeferredHandler callback, std::string jsSignature) {
  if (!callback) throw std::invalid_argument("Cannot add request '" + request + "' without a handler");
  ReqFunction entry;
  entry.nativeCallback = [request, callback](const Json& values) {
    return awaitDeferred(request, callback, values);
  };
  entry.jsSignature = std::move(jsSignature);
  entry.deferredCallback = std::move(callback);
  return entry;
}

ReqFunction noArgEntry(NoArgHandler callback) {
  ReqFunction entry;
  entry.nativeCallback = [callback = std::move(callback)](const Json&) { return callback(); };
  return entry;
}

// Elements are read with at(), so an object that has members fails there with
// the JSON library's type error before the handler is called.
ReqFunction oneStringEntry(const std::string& request, OneStringHandler callback) {
  ReqFunction entry;
  entry.oneString = std::make_shared<const OneStringHandler>(std::move(callback));
  entry.nativeCallback = oneStringAdapter(request, entry.oneString);
  entry.jsSignature = "string";
  return entry;
}

ReqFunction twoStringEntry(const std::string& request, TwoStringHandler callback) {
  ReqFunction entry;
  entry.twoString = std::make_shared<const TwoStringHandler>(std::move(callback));
  entry.nativeCallback = twoStringAdapter(request, entry.twoString);
  entry.jsSignature = "string, string";
  return entry;
}

// What follows the argument-count message when "data" was no array at all:
// the count alone would send the page's author looking for a missing element.
std::string notAnArray(const Json& values) {
  if (values.is_array() || values.is_object()) return {};
  return ": its \"data\" must be an array, not " + std::string(values.type_name());
}

JsonHandler oneStringAdapter(std::string request, std::shared_ptr<const OneStringHandler> callback) {
  return [request = std::move(request), callback = std::move(callback)](const Json& values) {
    if (elementCount(values) == 0)
      throw ServerException("Called request '" + request + "' needs to contain at least 1 argument" +
                            notAnArray(values));
    return withText(values.at(0), *callback);
  };
}

JsonHandler twoStringAdapter(std::string request, std::shared_ptr<const TwoStringHandler> callback) {
  return [request = std::move(request), callback = std::move(callback)](const Json& values) {
    if (elementCount(values) < 2)
      throw ServerException("Called request '" + request + "' contains less than 2 arguments" +
                            notAnArray(values));
    const Json& second = values.at(1);
    return withText(values.at(0), [&](const std::string& first) {
      return withText(second, [&](const std::string& text) { return (*callback)(first, text); });
    });
  };
}

std::size_t elementCount(const Json& value) {
  // The type test is needed because the JSON library reports size 1 for a number or a string.
  return value.is_array() || value.is_object() ? value.size() : 0;
}

void init(RequestRegistry& registry) {
  if (registry.empty())
    // Before the console logger exists: announced, it would reach standard
    // error ahead of anything the program itself prints.
    registry.add("getRequests", noArgEntry([&registry] { return registry.listing(); }),
                 logging::None);
}

}  // namespace requestMap

}  // namespace tilvane
