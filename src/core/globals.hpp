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
#include "core/logging.hpp"
#include "core/requestRegistry.hpp"
#include "core/sharedTypes.hpp"
#include "tilvane/tilvane.hpp"

namespace tilvane {

// The renderers, known here by name only: core sees neither Asio nor GTK.
namespace server {
class ServerRoom;
struct HttpRenderer;
}  // namespace server
namespace desktop {
class DesktopRoom;
struct WebviewRenderer;
}  // namespace desktop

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

// The pool runInWorker uses when given none: created on first use, from
// any thread, with the settings of that moment.
class DefaultWorkerPool {
 public:
  std::shared_ptr<WorkerPool> get();

 private:
  std::once_flag created_;
  std::shared_ptr<WorkerPool> pool_;
};

// The state the rooms share, created by the facade at start-up and owned by
// tilvaneVars. Each room's state is an object of its own, reached from here:
// the facade creates the server room and the desktop room, and each room
// publishes its renderer in the typed handle beside it (the window's once
// the desktop module has been loaded). Core knows neither renderer's type
// beyond its name.
//
// The process's record is never destroyed (see tilvaneVars), and with it
// none of these: the default pool is never joined at exit, where it would
// wait for whatever a handler is still doing when main returns.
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
  // The log filter and the handlers ordinary records go to.
  logging::Handlers log;
  DefaultWorkerPool defaultPool;
  // The rooms as the facade drives them (set once, at start-up).
  std::shared_ptr<server::ServerRoom> serverRoom;
  std::shared_ptr<desktop::DesktopRoom> desktopRoom;
  // Non-owning: each renderer as its own room reaches it, published by the
  // room that owns it when that room creates it.
  std::atomic<server::HttpRenderer*> httpRenderer{nullptr};
  std::atomic<desktop::WebviewRenderer*> webviewRenderer{nullptr};
  // Calls into the page, in front of both renderers (wired by the facade).
  CallQueue calls;
  // Run between two passes of a running loop (see setLoopCheck).
  LoopCheck loopCheck;
};

std::shared_ptr<RuntimeVars> newRuntime();

// A T whose destructor never runs, constant-initialised (so usable from any
// static initialiser).
template <class T>
union NeverDestroyed {
  constexpr NeverDestroyed() : value() {}
  ~NeverDestroyed() {}
  T value;
};

// The process's runtime record, the one anchor of the library's state: set
// once by the facade's start-up, then never replaced nor destroyed. Threads
// the library does not join (the default pool's, an application's own) may
// still log, push or dispatch while static destructors run, so neither this
// handle nor the record goes away before the process does.
extern std::shared_ptr<RuntimeVars>& tilvaneVars;

// The index page when it is shown from memory; one copy per thread.
extern thread_local std::string indexContent;

namespace globals {
// Sets tilvaneSettings and tilvaneVars to their defaults.
void init();
}  // namespace globals

// Blank, tab, line feed, carriage return, vertical tab, form feed only (or empty).
bool isBlank(std::string_view text);

}  // namespace tilvane
