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

#include "core/callQueue.hpp"
#include "core/requestRegistry.hpp"
#include "core/sharedTypes.hpp"
#include "tilvane/tilvane.hpp"

namespace tilvane {

namespace logging {
class Logger;
}
// The renderers' instances, known here by name only: core sees neither Asio
// nor GTK.
namespace server {
struct HttpRenderer;
}
namespace desktop {
struct WebviewRenderer;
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

// The state the rooms share, created by the facade at start-up and owned by
// tilvaneVars. The renderers are reached through typed handles (each
// renderer's own instance) and through the call queue's rooms, which the
// facade wires; core knows neither renderer's type beyond its name.
struct RuntimeVars {
  std::shared_ptr<logging::Logger> requestLogger;
  std::string staticDir;
  RequestRegistry reqMapStore{32};
  std::vector<HeaderPair> responseHttpHeader;
  std::unordered_map<std::string, std::string> storage;
  std::string storageFile;
  // A storage file that failed to load (absolute path), kept aside before it
  // is first replaced.
  std::string unreadableStorageFile;
  std::atomic<CustomJsEval> customJsEval{nullptr};
  // Non-owning handles, filled by each renderer on first use.
  std::atomic<server::HttpRenderer*> httpRenderer{nullptr};
  std::atomic<desktop::WebviewRenderer*> webviewRenderer{nullptr};
  // Calls into the page, in front of both renderers (wired by the facade).
  CallQueue calls;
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
