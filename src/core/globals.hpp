// Shared run-time state of the library (the settings value is public, in
// tilvane.hpp). Written during start-up, then used from the loop's thread.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/sharedTypes.hpp"
#include "tilvane/tilvane.hpp"

namespace tilvane {

namespace logging {
class Logger;
}

struct RuntimeVars {
  std::shared_ptr<logging::Logger> requestLogger;
  std::string staticDir;
  std::unordered_map<std::string, ReqFunction> reqMapStore;
  std::vector<HeaderPair> responseHttpHeader;
  std::unordered_map<std::string, std::string> storage;
  std::string storageFile;
  std::atomic<CustomJsEval> customJsEval{nullptr};
  // Non-owning handles, filled by each renderer on first use.
  void* httpRenderer = nullptr;
  void* webviewRenderer = nullptr;
  // Run between two passes of a running loop (see setLoopCheck).
  std::function<void()> loopCheck;
};

std::shared_ptr<RuntimeVars> newRuntime();

extern std::shared_ptr<RuntimeVars> tilvaneVars;

// The index page when it is shown from memory; one copy per thread.
extern thread_local std::string indexContent;

namespace globals {
// Sets tilvaneSettings and tilvaneVars to their defaults.
void init();
}  // namespace globals

// Blank, tab, line feed, carriage return, vertical tab, form feed only (or empty).
bool isBlank(std::string_view text);

}  // namespace tilvane
