// The one way from a request to its handler. Every renderer, the replay and
// the public dispatchJsonRequest go through prepare(), where each rule has
// its one place, in this order:
//   1. the message is an object with "request" (a name that is no string
//      reads as "");
//   2. "getGlobalToken" is answered here, never recorded, never looked up;
//   3. a request the renderer's guard refused (the global token) is denied;
//   4. the message is recorded in the request log, if one exists;
//   5. the handler is looked up ("404 - Request unknown");
//   6. "data" is read (a missing member is the JSON library's out_of_range).
// dispatchText is the same way for a request body whose handler takes
// strings, answered from the text without building its JSON value.
#pragma once

#include <optional>
#include <string>

#include "core/requestLogger.hpp"
#include "core/requestRegistry.hpp"
#include "tilvane/tilvane.hpp"

namespace tilvane {

// What the renderer's guard (the global token in server mode) said: passed,
// refused (a token that is not, or no longer, valid), or missing (none at all).
enum class Guard { passed, refused, missing };

// A handler already looked up for a request's name, so that the general way
// does not look it up again.
struct Lookup {
  std::string name;
  RequestRegistry::Entry entry;
};

class Dispatcher {
 public:
  Dispatcher(const RequestRegistry& registry, const RequestLog& log, const TilvaneSettings& settings)
      : registry_(registry), log_(log), settings_(settings) {}

  // A request past steps 1 to 6: answered by dispatch itself, or ready for
  // its handler. Refers to the message it was prepared from.
  class Call {
   public:
    // The answer of step 2, when dispatch answered the request itself.
    const std::optional<std::string>& builtIn() const { return builtIn_; }
    // Whether the handler answers through a reply (possibly later).
    bool deferred() const { return entry_ && entry_->deferredCallback; }
    const std::string& name() const { return name_; }
    // The handler's reply; a deferred handler is waited for on this thread.
    // Throws what the handler throws.
    std::string now() const;
    // Settles `reply` with the answer, now or (a deferred handler) later;
    // never throws.
    void through(const Reply& reply) const;

   private:
    friend class Dispatcher;
    std::optional<std::string> builtIn_;
    std::string name_;
    RequestRegistry::Entry entry_;
    const Json* data_ = nullptr;
  };

  // Steps 1 to 6, throwing the error of the step that fails. `known` is a
  // lookup dispatchText made for the same request.
  Call prepare(const Json& message, Guard guard = Guard::passed, const Lookup* known = nullptr) const;

  // The handler's reply, or the error of the step or handler that failed.
  std::string dispatch(const Json& message, Guard guard = Guard::passed) const;
  // The same through `reply`; never throws: an error of any step rejects it
  // (unknownRequest for an unknown name, denied for a refused guard,
  // internal for a message that cannot be read).
  void dispatch(const Json& message, const Reply& reply, Guard guard = Guard::passed) const;

  // A body whose leading "request" names a handler of a string form, while
  // no request log exists and the guard passed: answered from its text, the
  // handler getting the message's strings. nullopt, having called nothing,
  // for every other body, which then goes the general way; `lookup` then
  // holds the handler found for its leading name, if one was looked up.
  std::optional<std::string> dispatchText(const std::string& body, Guard guard, Lookup& lookup) const;

  // {"useGlobalToken":<setting>}: the answer to "getGlobalToken".
  std::string globalTokenReply() const;

 private:
  const RequestRegistry& registry_;
  const RequestLog& log_;
  const TilvaneSettings& settings_;
};

// The process's dispatcher in the shapes the server room still calls.
// Answers a body for a string-form handler from its text (see dispatchText).
std::optional<std::string> dispatchStringRequest(const std::string& body);
// Answers a message whose handler answers at once; nullopt, having done
// nothing, when its handler is a deferred one.
std::optional<std::string> dispatchAtOnce(const Json& jsonMessage);

}  // namespace tilvane
