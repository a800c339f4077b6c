// Shared run-time state of the library (the settings value is public, in
// tilvane.hpp). Written during start-up, then used from the loop's thread.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/sharedTypes.hpp"
#include "tilvane/tilvane.hpp"

namespace tilvane {

namespace logging {
class Logger;
}

// The loop check: set from any thread (an application's or a test's) while a
// loop on another thread calls it between passes.
class LoopCheck {
 public:
  LoopCheck& operator=(std::function<void()> check) {
    auto held = check ? std::make_shared<const std::function<void()>>(std::move(check)) : nullptr;
    std::lock_guard lock(mutex_);
    check_ = std::move(held);
    return *this;
  }
  explicit operator bool() const { return current() != nullptr; }
  // Runs outside the lock: the check may set a new one.
  void operator()() const {
    if (const auto check = current()) (*check)();
  }

 private:
  std::shared_ptr<const std::function<void()>> current() const {
    std::lock_guard lock(mutex_);
    return check_;
  }
  mutable std::mutex mutex_;
  std::shared_ptr<const std::function<void()>> check_;
};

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
  LoopCheck loopCheck;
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
