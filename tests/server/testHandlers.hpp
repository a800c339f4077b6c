// Request handlers the server tests register: the demo's echo, and a few
// that reach the server from a handler, on the loop thread.
#pragma once

#include <string>

#include "core/globals.hpp"
#include "server/httpRenderer.hpp"
#include "tilvane/tilvane.hpp"

namespace tilvane::test {

// The renderer the facade made for this process, as start-up hands it out.
inline server::HttpRenderer& processRenderer() { return *tilvaneVars->httpRenderer.load(); }


inline void registerTestHandlers() {
  add("echoAndModify", OneStringHandler([](const std::string& value) {
        return "'" + value + "' modified by back-end";
      }));
  add("pushNow", OneStringHandler([](const std::string& value) {
        callJs("showPush", value);
        return std::string("pushed");
      }));
  add("countPages", NoArgHandler([] {
        return std::to_string(processRenderer().connections.size());
      }));
  add("stopNow", NoArgHandler([] {
        stop();
        return std::string("stopping");
      }));
}

inline std::string requestBody(const std::string& name, const std::string& dataJson = "[]") {
  return "{\"request\":\"" + name + "\",\"data\":" + dataJson + "}";
}

}  // namespace tilvane::test
