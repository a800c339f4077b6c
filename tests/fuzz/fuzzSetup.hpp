// Brings the core up the way the library's start-up does, with the handler
// shapes an application registers, and keeps the console quiet.
#pragma once

#include "core/globals.hpp"
#include "core/logging.hpp"
#include "core/requestMap.hpp"

namespace tilvane {
// The fuzzers stand in for the facade, which owns these.
TilvaneSettings tilvaneSettings{};
constinit NeverDestroyed<std::shared_ptr<RuntimeVars>> fuzzRuntime;
std::shared_ptr<RuntimeVars>& tilvaneVars = fuzzRuntime.value;
}  // namespace tilvane

namespace tilvane::fuzz {

inline bool setUp() {
  globals::init();
  requestMap::init();
  logging::setGlobalLevel(logging::None);
  add("one", OneStringHandler([](const std::string& v) { return v; }));
  add("two", TwoStringHandler([](const std::string& a, const std::string& b) { return a + b; }));
  add("whole", JsonHandler([](const Json& v) { return v.dump(); }), "");
  return true;
}

}  // namespace tilvane::fuzz
