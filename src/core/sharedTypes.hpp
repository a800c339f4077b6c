// Types shared by the registry, the dispatcher and the renderers. The error
// kinds are public and live in tilvane.hpp.
#pragma once

#include <memory>
#include <string>

#include "tilvane/tilvane.hpp"

namespace tilvane {

// One registry entry: every handler shape is stored as a JSON-value callback.
struct ReqFunction {
  JsonHandler nativeCallback;
  std::string jsSignature;  // listed by "getRequests", never interpreted
  // Set for a handler that answers through a reply; nativeCallback then
  // waits for that answer, for the callers that need the text at once.
  DeferredHandler deferredCallback;
  // Set for the string forms, which nativeCallback adapts: a message that
  // holds their strings as they are can be answered without its JSON value.
  std::shared_ptr<const OneStringHandler> oneString;
  std::shared_ptr<const TwoStringHandler> twoString;
};

struct HeaderPair {
  std::string key;
  std::string val;
};

}  // namespace tilvane
