// tilvane: native request handlers behind an HTML/JavaScript page, shown in a
// WebKitGTK window (desktop mode) or served over HTTP/WebSocket (server mode).
//
// The C++ API of the library. Everything lives in namespace tilvane.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

// Everything declared below is the library's interface, exported from
// libtilvane.so; the library hides all else.
#pragma GCC visibility push(default)

namespace tilvane {

// Every request value and structured reply. Members keep their arrival order.
using Json = nlohmann::ordered_json;

// ---------------------------------------------------------------------------
// Error kinds. A missing JSON member surfaces as Json::out_of_range, a JSON
// parse failure as Json::parse_error; anything else is a generic error.

struct ReqUnknownException : std::runtime_error {
  using std::runtime_error::runtime_error;
};
struct ReqDeniedException : std::runtime_error {
  using std::runtime_error::runtime_error;
};
struct ServerException : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// ---------------------------------------------------------------------------
// Settings

// A bool that may be changed from another thread while a loop reads it.
class RunFlag {
 public:
  constexpr RunFlag(bool v = true) noexcept : value_(v) {}
  RunFlag(const RunFlag& o) noexcept : value_(o.load()) {}
  RunFlag& operator=(const RunFlag& o) noexcept {
    value_.store(o.load());
    return *this;
  }
  RunFlag& operator=(bool v) noexcept {
    value_.store(v);
    return *this;
  }
  operator bool() const noexcept { return load(); }
  bool load() const noexcept { return value_.load(std::memory_order_acquire); }

 private:
  std::atomic<bool> value_;
};

struct TilvaneSettings {
  std::string indexHtmlFile;
  std::int64_t port = 0;
  std::string bindAddr;
  std::string title;
  std::int64_t width = 0;
  std::int64_t height = 0;
  bool resizable = true;
  bool debug = false;
  RunFlag useHttpServer{false};  // read by pushes from any thread
  bool useGlobalToken = true;
  bool useStaticIndexContent = false;
  /// Desktop mode: how often in a row the page is loaded again after its web
  /// process died (crash, out of memory) before the window shows an error page.
  std::int64_t webProcessRestarts = 3;
  RunFlag run{true};
  // Extra Host names accepted by a server bound to a loopback address (or,
  // when set, by a server bound to 0.0.0.0). Empty: loopback names only.
  std::vector<std::string> allowedHosts;

  // Core limits.
  /// Deepest nesting of arrays and objects accepted in JSON text from outside
  /// (request bodies, WebSocket text, dispatchRequest values, replayed lines,
  /// the storage file). A deeper value is refused as invalid JSON before
  /// anything walks it, far from what the stack could take.
  std::size_t maxJsonDepth = 512;
  /// Longest request body or message printed whole in a log line, in bytes;
  /// a longer one is cut there and ends in "… (N bytes)".
  std::size_t maxLoggedBodyBytes = 256;

  // Worker threads, used only once the application opts in (runInWorker).
  /// Threads of the pool that runInWorker uses by default.
  std::size_t workerThreads = 4;
  /// Jobs that may wait for a thread of that pool; a request beyond it is
  /// rejected at once instead of queueing without bound.
  std::size_t maxQueuedJobs = 1024;

  // Server limits
  /// Milliseconds a client has to send a whole request header: from the
  /// connection's start, or from the first byte of a later request. Past it
  /// the request is answered 408 and the connection closed. Default 30 s.
  std::int64_t headerTimeoutMs = 30'000;
  /// Milliseconds a request body, or a reply being sent, may go without any
  /// progress before the connection is closed (408 while reading). Default 30 s.
  std::int64_t bodyTimeoutMs = 30'000;
  /// Milliseconds a keep-alive connection may wait for its next request
  /// before it is closed. Default 60 s.
  std::int64_t idleTimeoutMs = 60'000;
  /// Connections (HTTP and "/ws") one server serves at once; further clients
  /// wait in the listen queue. The process's descriptor limit caps it
  /// further, with head-room. Default 1000.
  std::int64_t maxConnections = 1000;
  /// Bytes of pushes queued for one "/ws" page that is not reading; a page
  /// past it is dropped with a close frame (policy violation). Default 16 MiB.
  std::int64_t maxPushQueueBytes = 16 * 1024 * 1024;
};

// The one settings value of the process, filled with its defaults before any
// application code runs.
extern TilvaneSettings tilvaneSettings;

TilvaneSettings initSettings(const std::string& indexHtmlFile, std::int64_t port,
                             const std::string& bindAddr, const std::string& title,
                             std::int64_t width, std::int64_t height, bool resizable);

// ---------------------------------------------------------------------------
// Request registry

using JsonHandler = std::function<std::string(const Json& values)>;
using NoArgHandler = std::function<std::string()>;
using OneStringHandler = std::function<std::string(const std::string& value)>;
using TwoStringHandler =
    std::function<std::string(const std::string& value1, const std::string& value2)>;

// Base form: the handler receives the request's "data" value as it is.
void add(const std::string& request, JsonHandler callback, const std::string& jsSignature);
// The handler ignores "data".
void add(const std::string& request, NoArgHandler callback);
// "data" must be an array; the handler gets its first element as text.
void add(const std::string& request, OneStringHandler callback);
// "data" must be an array; the handler gets its first two elements as text.
void add(const std::string& request, TwoStringHandler callback);

// A JSON string as its bare text, any other value as compact JSON.
std::string parseAny(const Json& value);

// ---------------------------------------------------------------------------
// Deferred replies: a handler that answers later, from any thread.

// Why a request failed, as the page learns it.
enum class ErrorKind {
  unknownRequest,  // no handler under that name
  denied,          // refused by a guard (the global token)
  handler,         // the handler reported a failure
  internal,        // the library could not carry the request through
  cancelled,       // the page or the renderer gave the request up
  timeout,         // no answer in time
};

// "unknown", "denied", "handler", "internal", "cancelled", "timeout".
const char* errorKindName(ErrorKind kind);

// How one request ended: `text` when it was resolved, otherwise the error.
// `exception` is the error that a handler threw, when it threw one; the
// renderers answer it exactly as they answer that error from an ordinary
// handler.
struct ReplyOutcome {
  bool resolved = false;
  std::string text;
  ErrorKind kind = ErrorKind::internal;
  std::string message;
  std::exception_ptr exception;
};

// Where a reply's outcome goes. Both are called on the thread that settles
// or reports, and must not call back into the reply; the renderers' receivers
// only post to their loop. `settled` runs exactly once per reply.
struct ReplyReceiver {
  std::function<void(ReplyOutcome outcome)> settled;
  std::function<void(const Json& value)> progress;  // optional
};

// The continuation of one request: a copyable handle that any thread may
// settle once. A second settle is ignored (one WARN line). When the last
// handle goes away unsettled, the request is rejected with kind `internal`.
class Reply {
 public:
  Reply(std::string request, ReplyReceiver receiver);

  // Each returns whether it settled the request (false: it was settled).
  bool resolve(std::string text) const;
  bool reject(ErrorKind kind, std::string message) const;
  // Rejects with an error a handler threw (kind from its type: unknownRequest
  // for ReqUnknownException, denied for ReqDeniedException, else handler).
  bool fail(std::exception_ptr error) const;
  // The same with the kind given (the error still decides the message).
  bool fail(ErrorKind kind, std::exception_ptr error) const;

  // Reports progress to the receiver, in call order; ignored once settled.
  // Neither renderer carries it to the page yet.
  void progress(const Json& value) const;

  bool settled() const;
  bool cancelled() const;
  // `callback` runs once when the request is cancelled, on the cancelling
  // thread; at once when it already is. A later call replaces it.
  void onCancel(std::function<void()> callback) const;

  // For the renderer that owns the request: cancels it (the handler sees
  // cancelled() and its callback). Holding it does not keep the request
  // open, so a reply that every handle dropped is still rejected.
  std::function<void()> canceller() const;

  const std::string& request() const;

  struct State;

 private:
  struct Handle;
  std::shared_ptr<Handle> handle_;
};

// Gets the request's "data" value and its reply; returns at once or not,
// and settles the reply now or later from any thread. `data` is valid
// during the call only: copy what a later answer needs.
using DeferredHandler = std::function<void(const Json& data, Reply reply)>;

// Registers a deferred handler. Synchronous callers of the registry
// (dispatchRequest, replay) wait on their own thread until it settles.
void add(const std::string& request, DeferredHandler callback,
         const std::string& jsSignature = "");

// Dispatches like dispatchJsonRequest, but answers through `reply` and never
// throws: every error, including those raised before the handler is called,
// rejects the reply. An ordinary handler settles it before this returns.
void dispatchJsonRequest(const Json& jsonMessage, Reply reply);

// A few threads for handlers that take long. The library starts none unless
// the application creates a pool or uses runInWorker.
class WorkerPool {
 public:
  // `threads` at least 1; at most `maxQueued` jobs wait for a thread.
  WorkerPool(std::size_t threads, std::size_t maxQueued);
  // Waits for the running and the queued jobs.
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // False when the queue is full (the job is not taken).
  bool post(std::function<void()> job);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The pool runInWorker uses when given none, created on first use with
// tilvaneSettings.workerThreads and .maxQueuedJobs; it lives until the
// process ends.
std::shared_ptr<WorkerPool> defaultWorkerPool();

// An ordinary handler as a deferred one that runs on a worker thread (so it
// may run on several at once and must be safe to):
// `add("slow", runInWorker(OneStringHandler(work)));`. A request cancelled
// before its turn is rejected as cancelled without running; a full queue
// rejects it as internal.
DeferredHandler runInWorker(JsonHandler handler, std::shared_ptr<WorkerPool> pool = nullptr);
DeferredHandler runInWorker(NoArgHandler handler, std::shared_ptr<WorkerPool> pool = nullptr);
DeferredHandler runInWorker(OneStringHandler handler, std::shared_ptr<WorkerPool> pool = nullptr);
DeferredHandler runInWorker(TwoStringHandler handler, std::shared_ptr<WorkerPool> pool = nullptr);

// ---------------------------------------------------------------------------
// Dispatch, request log and replay

// Dispatches one parsed request message {"request": name, "data": value}.
std::string dispatchJsonRequest(const Json& jsonMessage);
// `value` is JSON text; errors pass to the caller.
std::string dispatchRequest(const std::string& request, const std::string& value);
// One line of "requests.log"; logs a warning and returns "" on failure.
std::string dispatchCommandLineArg(const std::string& escapedArgv);
// Replays every line that the file holds when the call starts.
void readAndParseJsonCmdFile(const std::string& filename);

void enableRequestLogger();
void disableRequestLogger();

// ---------------------------------------------------------------------------
// Storage: "getStoredVal" / "setStoredVal", mirrored in a JSON file.

// An empty name keeps the current file (default "storage.json").
void enableStorage(const std::string& storageFile);

// ---------------------------------------------------------------------------
// Start-up, modes and shutdown. Every argument defaults to the setting of the
// same name as it is at the moment of the call (init's `run`: false). The
// string defaults are copies: the functions write those settings.

void start(const std::string& indexHtmlFile = std::string(tilvaneSettings.indexHtmlFile),
           std::int64_t port = tilvaneSettings.port,
           const std::string& bindAddr = std::string(tilvaneSettings.bindAddr),
           const std::string& title = std::string(tilvaneSettings.title),
           std::int64_t width = tilvaneSettings.width, std::int64_t height = tilvaneSettings.height,
           bool resizable = tilvaneSettings.resizable, bool debug = tilvaneSettings.debug,
           bool run = tilvaneSettings.run);
void init(const std::string& indexHtmlFile = std::string(tilvaneSettings.indexHtmlFile),
          std::int64_t port = tilvaneSettings.port,
          const std::string& bindAddr = std::string(tilvaneSettings.bindAddr),
          const std::string& title = std::string(tilvaneSettings.title),
          std::int64_t width = tilvaneSettings.width, std::int64_t height = tilvaneSettings.height,
          bool resizable = tilvaneSettings.resizable, bool debug = tilvaneSettings.debug,
          bool run = false);
void run();
void startHttpServer(const std::string& indexHtmlFile = std::string(tilvaneSettings.indexHtmlFile),
                     std::int64_t port = tilvaneSettings.port,
                     const std::string& bindAddr = std::string(tilvaneSettings.bindAddr),
                     bool run = tilvaneSettings.run);
void startDesktop(const std::string& indexHtmlFile = std::string(tilvaneSettings.indexHtmlFile),
                  const std::string& title = std::string(tilvaneSettings.title),
                  std::int64_t width = tilvaneSettings.width,
                  std::int64_t height = tilvaneSettings.height,
                  bool resizable = tilvaneSettings.resizable, bool debug = tilvaneSettings.debug,
                  bool run = tilvaneSettings.run);
// Both return at once; the loop ends shortly after, on its own thread.
void stopHttpServer();
void stop();
void setUseServer(bool val);
void setUseGlobalToken(bool val);

// Loads the index page into memory (per thread) unless it is static or blank.
void updateIndexContent(const std::string& absolutePath);
std::string toDataUrl(const std::string& content);
// Splits at the last '?' or '#' and makes a relative path absolute.
std::pair<std::string, std::string> getAbsPath(const std::string& indexHtmlFile);
std::string getCurrentAppDir();

// Called between two passes of the running loop (server or desktop) on the
// loop's thread. An exception thrown by it ends the loop and leaves `run`,
// `start`, `startHttpServer` or `startDesktop` with that exception.
void setLoopCheck(std::function<void()> check);

// ---------------------------------------------------------------------------
// Calls into the page: window.ui.callFunction(functionName, ...args).

// One string argument, escaped for a JavaScript/JSON string literal.
void callJs(const std::string& functionName, const std::string& argsString);
// `argsString` is an already escaped argument list ("1,2", "\"a\"", "").
void callFrontendJsEscaped(const std::string& functionName, const std::string& argsString);
// When set, every call into the page goes to this function as script text.
using CustomJsEval = void (*)(const char* script);
void setCustomJsEval(CustomJsEval hook);

// ---------------------------------------------------------------------------
// Logging, for code built on the library (its C and Python layers): one
// record through the library's log handlers, when the global filter lets
// `level` pass (1 debug, 2 info, 3 notice, 4 warn, 5 error, 6 fatal).

void logMessage(int level, const std::string& message);

// The global log filter: records below `level` are dropped (0 lets all
// through, the default; 7 none). Throws std::invalid_argument outside 0..7.
void setLogLevel(std::int64_t level);

// ---------------------------------------------------------------------------
// Window operations (desktop mode). Without a window they do nothing and the
// dialogs return "". Dialogs and setBorderless must run on the GUI thread.

std::string selectFolderDialog(const std::string& title);
std::string selectFileDialog(const std::string& title);
void setIcon(const std::string& icon);
void stopDesktop();
void setBorderless(bool decorated = false);
void setFullscreen(bool fullScreen = true);
void setColor(std::uint8_t r, std::uint8_t g, std::uint8_t b, std::uint8_t alpha);
void setMaxSize(std::int64_t width, std::int64_t height);
void setMinSize(std::int64_t width, std::int64_t height);
void focus(std::int64_t width = 0, std::int64_t height = 0);

}  // namespace tilvane

#pragma GCC visibility pop
