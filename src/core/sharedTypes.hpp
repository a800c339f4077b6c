// Types shared by the registry, the dispatcher and the renderers. The error
// kinds are public and live in tilvane.hpp.
#pragma once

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
};

struct HeaderPair {
  std::string key;
  std::string val;
};

}  // namespace tilvane
