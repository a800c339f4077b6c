// Brings the core up the way the library's start-up does, with the handler
// shapes an application registers, and keeps the console quiet.
#pragma once

#include "core/globals.hpp"
#include "core/logging.hpp"
#include "core/replay.hpp"
#include "core/requestMap.hpp"

namespace tilvane {
// The fuzzers stand in for the facade, which owns these.
TilvaneSettings tilvaneSettings{};
constinit NeverDestroyed<std::shared_ptr<RuntimeVars>> fuzzRuntime;
std::shared_ptr<RuntimeVars>& tilvaneVars = fuzzRuntime.value;
}  // namespace tilvane

namespace tilvane::fuzz {

inline Core& core() { return *tilvaneVars; }

inline bool setUp() {
  tilvaneSettings = initSettings("../dist/inlined.html", 8000, "localhost", "tilvane", 640, 480, true);
  tilvaneVars = std::make_shared<RuntimeVars>(tilvaneSettings);
  logging::install(&core().log);
  requestMap::init(core().registry);
  logging::setGlobalLevel(logging::None);
  RequestRegistry& registry = core().registry;
  registry.add("one", requestMap::oneStringEntry("one", [](const std::string& v) { return v; }));
  registry.add("two", requestMap::twoStringEntry("two", [](const std::string& a, const std::string& b) {
                 return a + b;
               }));
  registry.add("whole", requestMap::jsonEntry([](const Json& v) { return v.dump(); }, ""));
  return true;
}

}  // namespace tilvane::fuzz
