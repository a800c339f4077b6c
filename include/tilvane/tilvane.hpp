/// \file
/// tilvane: native request handlers behind an HTML/JavaScript page, shown in a
/// WebKitGTK window (desktop mode) or served over HTTP/WebSocket (server mode).
///
/// The C++ API of the library. Everything lives in namespace tilvane.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <typeinfo>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

// Everything declared below is the library's interface, exported from
// libtilvane.so; the library hides all else.
#pragma GCC visibility push(default)

/// The library's C++ API.
namespace tilvane {

/// Every request value and structured reply. Members keep their arrival order.
using Json = nlohmann::ordered_json;

// ---------------------------------------------------------------------------
// Error kinds. A missing JSON member surfaces as Json::out_of_range, a JSON
// parse failure as Json::parse_error; anything else is a generic error.

/// No handler is registered under the request's name (HTTP 404 in server mode).
struct ReqUnknownException : std::runtime_error {
  using std::runtime_error::runtime_error;
};
/// The request is refused, for instance for a missing or stale global token
/// (HTTP 403 in server mode).
struct ReqDeniedException : std::runtime_error {
  using std::runtime_error::runtime_error;
};
/// A failure of the server's own; its message reaches the page as it is
/// (HTTP 500 in server mode).
struct ServerException : std::runtime_error {
  using std::runtime_error::runtime_error;
};
/// The request's arguments do not fit its handler (kind `invalid`, HTTP 400
/// in server mode); typed handlers raise it before they run.
struct ReqInvalidException : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// ---------------------------------------------------------------------------
// Settings

/// A bool that may be changed from another thread while a loop reads it.
class RunFlag {
 public:
  /// A flag holding `v`.
  constexpr RunFlag(bool v = true) noexcept : value_(v) {}
  /// A flag holding the value `o` holds now.
  RunFlag(const RunFlag& o) noexcept : value_(o.load()) {}
  /// Takes the value `o` holds now.
  RunFlag& operator=(const RunFlag& o) noexcept {
    value_.store(o.load());
    return *this;
  }
  /// Stores `v`; a loop on another thread sees it at its next check.
  RunFlag& operator=(bool v) noexcept {
    value_.store(v);
    return *this;
  }
  /// The value now, as load() gives it.
  operator bool() const noexcept { return load(); }
  /// The value now, with everything written before the matching store.
  bool load() const noexcept { return value_.load(std::memory_order_acquire); }

 private:
  std::atomic<bool> value_;
};

/// The settings of the process: the defaults of the start functions, the
/// mode, the guards and every limit. Held once, in tilvaneSettings.
struct TilvaneSettings {
  /// The page to show, relative to the program's folder or absolute.
  std::string indexHtmlFile;
  /// The port server mode listens on.
  std::int64_t port = 0;
  /// The address server mode binds to ("localhost", "0.0.0.0", ...).
  std::string bindAddr;
  /// The window's title.
  std::string title;
  /// The window's width in pixels.
  std::int64_t width = 0;
  /// The window's height in pixels.
  std::int64_t height = 0;
  /// Whether the user may resize the window.
  bool resizable = true;
  /// Desktop mode: the web inspector and the page's context menu.
  bool debug = false;
  /// Server mode (true) or the window (false); true by default only where
  /// "/.dockerenv" exists. setUseServer() writes it.
  RunFlag useHttpServer{false};  // read by pushes from any thread
  /// Server mode: requests must carry one of the recent global tokens.
  bool useGlobalToken = true;
  /// Keep the page held in memory instead of reading the file again at start.
  bool useStaticIndexContent = false;
  /// Desktop mode: how often in a row the page is loaded again after its web
  /// process died (crash, out of memory) before the window shows an error page.
  std::int64_t webProcessRestarts = 3;
  /// Cleared by stop() and stopHttpServer(): the running loop ends.
  RunFlag run{true};
  /// Extra Host names accepted by a server bound to a loopback address (or,
  /// when set, by a server bound to 0.0.0.0). Empty: loopback names only.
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
  /// Bytes a second a request body must average once its grace period
  /// (bodyRateGraceMs from the end of its header) is over: a body may take
  /// the grace period plus one second per this many bytes received. A slower
  /// one is answered 408 and the connection closed, however steadily its
  /// bytes trickle in. 0: no minimum. Default 500.
  std::int64_t minBodyBytesPerSecond = 500;
  /// Milliseconds a request body is given before minBodyBytesPerSecond
  /// counts. Default 10 s.
  std::int64_t bodyRateGraceMs = 10'000;
  /// Longest chunk-size line (size and extensions) of a chunked body; a
  /// longer one is answered 400. Default 4096.
  std::int64_t maxChunkLineBytes = 4096;
  /// Largest trailer of a chunked body; a larger one is answered 431.
  /// Default 65536.
  std::int64_t maxTrailerBytes = 64 * 1024;
  /// Connections (HTTP and "/ws") one server serves at once; a further
  /// client is answered 503 (with Retry-After) and closed, and one WARN line
  /// is logged for each burst of such clients. The process's descriptor
  /// limit caps it further, with head-room: near that limit new clients wait
  /// in the listen queue. 0 leaves only that cap. Default 1000.
  std::int64_t maxConnections = 1000;
  /// Bytes of pushes queued for one "/ws" page that is not reading; a page
  /// past it is dropped with a close frame (policy violation). Default 16 MiB.
  std::int64_t maxPushQueueBytes = 16 * 1024 * 1024;
  /// Milliseconds a stop gives open connections to finish the reply in
  /// flight and the close handshake of "/ws" pages; then they are closed, so
  /// a page or client that does not read cannot hold the stop. Default 1 s.
  std::int64_t stopTimeoutMs = 1'000;
  /// Bytes of a request that has not shown a valid token yet and is still
  /// read as JSON, while useGlobalToken is on: a POST body without a valid
  /// "global-token" header, or a "/ws" message before the page's auth. Such
  /// a request is small ("getGlobalToken", the auth message); a larger POST
  /// is refused 403 without being parsed, a larger message closes the socket
  /// (1009, message too big) before it is read whole. Default 4096.
  std::int64_t maxUnauthorisedBytes = 4096;
  /// Calls into the page (callJs) kept while the page is not ready yet: no
  /// window is open, or no "/ws" page has connected to the server yet. One
  /// queue serves both modes: its calls go in order to whichever page is
  /// ready first (the window's, once loaded, or the server's first page),
  /// also when start picked the other mode than the one of the call; past
  /// the bound the oldest is dropped with a warning; 0 keeps none. Default 256.
  std::int64_t maxQueuedCalls = 256;
};

/// The one settings value of the process, filled with its defaults before any
/// application code runs.
extern TilvaneSettings tilvaneSettings;

/// Settings with the defaults of a fresh process and the given values.
TilvaneSettings initSettings(const std::string& indexHtmlFile, std::int64_t port,
                             const std::string& bindAddr, const std::string& title,
                             std::int64_t width, std::int64_t height, bool resizable);

// ---------------------------------------------------------------------------
// Request registry

/// A handler whose reply is text: a std::function that refuses, at compile
/// time, a callable returning a JSON value (nlohmann would turn it into a
/// string only at run time, and throw there). Such a callable belongs to
/// expose(), which sends JSON values back as they are.
template <class... Args>
class TextHandler : public std::function<std::string(Args...)> {
  using Base = std::function<std::string(Args...)>;

 public:
  /// An empty handler.
  TextHandler() noexcept = default;
  /// An empty handler.
  TextHandler(std::nullptr_t) noexcept {}
  /// Holds `f`, whose result must be text.
  template <class F>
    requires(!std::is_same_v<std::remove_cvref_t<F>, TextHandler> &&
             std::is_invocable_r_v<std::string, F&, Args...>)
  TextHandler(F f) : Base(std::move(f)) {
    static_assert(!nlohmann::detail::is_basic_json<
                      std::remove_cvref_t<std::invoke_result_t<F&, Args...>>>::value,
                  "this handler returns a JSON value, but a text handler's reply is a "
                  "std::string: return value.dump(), or register it with tilvane::expose()");
  }
};

/// A handler of the request's whole "data" value; returns the reply text.
using JsonHandler = TextHandler<const Json&>;
/// A handler that takes nothing from the request.
using NoArgHandler = TextHandler<>;
/// A handler of the first element of the request's "data" array.
using OneStringHandler = TextHandler<const std::string&>;
/// A handler of the first two elements of the request's "data" array.
using TwoStringHandler = TextHandler<const std::string&, const std::string&>;

/// Registers `callback` under the name `request`, replacing an earlier entry;
/// base form: the handler receives the request's "data" value as it is.
/// `jsSignature` describes its parameters for "getRequests". Handlers run on
/// the loop's thread; one that throws answers the page with an error. Every
/// form may be called from any thread, also while a loop runs: the next
/// request finds the new handler, and one already running finishes as it began.
void add(const std::string& request, JsonHandler callback, const std::string& jsSignature);
/// Registers a handler that ignores "data".
void add(const std::string& request, NoArgHandler callback);
/// Registers a handler of one string: "data" must be an array, and the
/// handler gets its first element as text (see parseAny()).
void add(const std::string& request, OneStringHandler callback);
/// Registers a handler of two strings: "data" must be an array, and the
/// handler gets its first two elements as text.
void add(const std::string& request, TwoStringHandler callback);

/// A JSON string as its bare text, any other value as compact JSON.
std::string parseAny(const Json& value);

// ---------------------------------------------------------------------------
// Deferred replies: a handler that answers later, from any thread.

/// Why a request failed, as the page learns it.
enum class ErrorKind {
  unknownRequest,  ///< no handler under that name
  denied,          ///< refused by a guard (the global token)
  handler,         ///< the handler reported a failure
  internal,        ///< the library could not carry the request through
  cancelled,       ///< the page or the renderer gave the request up
  timeout,         ///< no answer in time
  invalid,         ///< the arguments do not fit the handler
};

/// "unknown", "denied", "handler", "internal", "cancelled", "timeout",
/// "invalid".
const char* errorKindName(ErrorKind kind);

/// How one request ended: `text` when it was resolved, otherwise the error.
/// `exception` is the error that a handler threw, when it threw one; the
/// renderers answer it exactly as they answer that error from an ordinary
/// handler.
struct ReplyOutcome {
  bool resolved = false;                 ///< resolved (else rejected)
  std::string text;                      ///< the reply text when resolved
  ErrorKind kind = ErrorKind::internal;  ///< why it was rejected
  std::string message;                   ///< the rejection's message
  std::exception_ptr exception;          ///< the error a handler threw, if any
};

class Reply;

/// The library's own side of a reply: what renderers (and tests standing in
/// for one) use to make replies and give them up. Not for handlers.
namespace detail {

/// Where a reply's outcome goes. Both are called on the thread that settles
/// or reports, and must not call back into the reply; the renderers' receivers
/// only post to their loop. `settled` runs exactly once per reply.
struct ReplyReceiver {
  std::function<void(ReplyOutcome outcome)> settled;  ///< gets the outcome, once
  std::function<void(const Json& value)> progress;  ///< optional
};

/// A reply to the request named `request` whose outcome goes to `receiver`.
Reply newReply(std::string request, ReplyReceiver receiver);

/// For the renderer that owns the request: cancels it (the handler sees
/// cancelled() and its callback). Holding it does not keep the request
/// open, so a reply that every handle dropped is still rejected.
std::function<void()> canceller(const Reply& reply);

/// The kind of a TILVANE_ERROR_ code of the C interface (tilvane.h), from
/// the library's one table of error kinds; any other code is `handler`.
ErrorKind errorKindOfCCode(int code);

}  // namespace detail

/// The continuation of one request: a copyable handle that any thread may
/// settle once. A second settle is ignored (one WARN line). When the last
/// handle goes away unsettled, the request is rejected with kind `internal`.
/// Handlers receive it; only the library makes one.
class Reply {
 public:
  /// Answers with `text`; returns whether it settled the request (false: it
  /// was settled already). So do reject and fail.
  bool resolve(std::string text) const;
  /// Fails the request with `kind` and `message`.
  bool reject(ErrorKind kind, std::string message) const;
  /// Rejects with an error a handler threw (kind from its type: unknownRequest
  /// for ReqUnknownException, denied for ReqDeniedException, else handler).
  bool fail(std::exception_ptr error) const;
  /// The same with the kind given (the error still decides the message).
  bool fail(ErrorKind kind, std::exception_ptr error) const;

  /// Reports progress to the receiver, in call order; ignored once settled.
  /// The page gets each value through the request's `onProgress`: in the
  /// window, and in server mode for a request sent over "/ws" (a POSTed one
  /// learns only its outcome).
  void progress(const Json& value) const;

  /// Whether it was resolved or rejected.
  bool settled() const;
  /// Whether the request was cancelled (nobody waits for it any more).
  bool cancelled() const;
  /// `callback` runs once when the request is cancelled, on the cancelling
  /// thread; at once when it already is. A later call replaces it.
  void onCancel(std::function<void()> callback) const;

  /// The name of the request it answers.
  const std::string& request() const;

  struct State;

 private:
  friend Reply detail::newReply(std::string request, detail::ReplyReceiver receiver);
  friend std::function<void()> detail::canceller(const Reply& reply);
  Reply(std::string request, detail::ReplyReceiver receiver);
  std::function<void()> canceller() const;

  struct Handle;
  std::shared_ptr<Handle> handle_;
};

/// Gets the request's "data" value and its reply; returns at once or not,
/// and settles the reply now or later from any thread. `data` is valid
/// during the call only: copy what a later answer needs.
using DeferredHandler = std::function<void(const Json& data, Reply reply)>;

/// Registers a deferred handler. Synchronous callers of the registry
/// (dispatchRequest, replay) wait on their own thread until it settles.
void add(const std::string& request, DeferredHandler callback,
         const std::string& jsSignature = "");

namespace detail {
/// A readable name of the C++ type `type` (demangled).
std::string typeName(const std::type_info& type);
/// `value` as compact JSON for a message, cut after a few dozen bytes.
std::string valuePreview(const Json& value);
}  // namespace detail

/// Dispatches like dispatchJsonRequest, but answers through `reply` and never
/// throws: every error, including those raised before the handler is called,
/// rejects the reply. An ordinary handler settles it before this returns.
void dispatchJsonRequest(const Json& jsonMessage, Reply reply);

/// A few threads for handlers that take long. The library starts none unless
/// the application creates a pool or uses runInWorker.
class WorkerPool {
 public:
  /// `threads` at least 1; at most `maxQueued` jobs wait for a thread.
  WorkerPool(std::size_t threads, std::size_t maxQueued);
  /// Waits for the running and the queued jobs.
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  /// False when the queue is full (the job is not taken).
  bool post(std::function<void()> job);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

/// The pool runInWorker uses when given none, created on first use with
/// tilvaneSettings.workerThreads and .maxQueuedJobs; it lives until the
/// process ends.
std::shared_ptr<WorkerPool> defaultWorkerPool();

/// An ordinary handler as a deferred one that runs on a worker thread (so it
/// may run on several at once and must be safe to):
/// `add("slow", runInWorker(OneStringHandler(work)));`. A request cancelled
/// before its turn is rejected as cancelled without running; a full queue
/// rejects it as internal.
DeferredHandler runInWorker(JsonHandler handler, std::shared_ptr<WorkerPool> pool = nullptr);
/// runInWorker for a deferred handler: it is called on a worker thread, with
/// the same rejections before it runs; what it throws fails the request.
DeferredHandler runInWorker(DeferredHandler handler, std::shared_ptr<WorkerPool> pool = nullptr);
/// runInWorker for a handler without arguments.
DeferredHandler runInWorker(NoArgHandler handler, std::shared_ptr<WorkerPool> pool = nullptr);
/// runInWorker for a one-string handler.
DeferredHandler runInWorker(OneStringHandler handler, std::shared_ptr<WorkerPool> pool = nullptr);
/// runInWorker for a two-string handler.
DeferredHandler runInWorker(TwoStringHandler handler, std::shared_ptr<WorkerPool> pool = nullptr);

// ---------------------------------------------------------------------------
// Dispatch, request log and replay

/// Dispatches one parsed request message {"request": name, "data": value}
/// and returns the handler's reply; "getGlobalToken" is answered here.
/// Throws ReqUnknownException for a name nobody registered, and whatever the
/// handler throws.
std::string dispatchJsonRequest(const Json& jsonMessage);
/// Dispatches the request `request` with the JSON text `value` as "data";
/// errors pass to the caller.
std::string dispatchRequest(const std::string& request, const std::string& value);
/// Replays one line of "requests.log"; logs a warning and returns "" on failure.
std::string dispatchCommandLineArg(const std::string& escapedArgv);
/// Replays every line that the file holds when the call starts; a failing
/// line is logged as a warning and the next one follows.
void readAndParseJsonCmdFile(const std::string& filename);

/// Appends every dispatched request from now on, content and all, to
/// "requests.log" in the working directory (created with mode 0600).
void enableRequestLogger();
/// Stops appending to "requests.log"; enableRequestLogger() resumes.
void disableRequestLogger();

// ---------------------------------------------------------------------------
// Storage: "getStoredVal" / "setStoredVal", mirrored in a JSON file.

/// Offers the page the requests "getStoredVal" and "setStoredVal", backed
/// by the named JSON file, which is replaced atomically on every change. An
/// empty name keeps the current file (default "storage.json"). A file whose
/// folder does not exist is refused at once (std::system_error, ENOENT).
void enableStorage(const std::string& storageFile);

/// The same store for native code, from any thread, also while the page
/// writes: each read and change (with its file write) happens whole. Each
/// throws std::logic_error before enableStorage().
/// The value stored under `key`, or "" when there is none.
std::string getStoredVal(const std::string& key);
/// Stores `value` under `key` and rewrites the file; an empty value removes
/// the key, as for the page. When the file cannot be written it throws, and
/// the store keeps its earlier value.
void setStoredVal(const std::string& key, const std::string& value);
/// Removes `key` and rewrites the file.
void removeStoredVal(const std::string& key);

// ---------------------------------------------------------------------------
// Start-up, modes and shutdown. Every argument defaults to the setting of the
// same name as it is at the moment of the call (init's `run`: false). The
// string defaults are copies: the functions write those settings.

/// Shows the page: a window, or server mode when useHttpServer is set (by
/// setUseServer(), or because "/.dockerenv" exists) or no display is
/// available. With `run` it runs the loop on this thread and returns when
/// the window closes or stop() is called; without, it returns at once.
void start(const std::string& indexHtmlFile = std::string(tilvaneSettings.indexHtmlFile),
           std::int64_t port = tilvaneSettings.port,
           const std::string& bindAddr = std::string(tilvaneSettings.bindAddr),
           const std::string& title = std::string(tilvaneSettings.title),
           std::int64_t width = tilvaneSettings.width, std::int64_t height = tilvaneSettings.height,
           bool resizable = tilvaneSettings.resizable, bool debug = tilvaneSettings.debug,
           bool run = tilvaneSettings.run);
/// The arguments of start() by name, for designated initializers:
/// `start({.indexHtmlFile = "./web/index.html", .port = 0, .title = "Notes"})`.
/// A member left out takes the setting of the same name as it is when the
/// options are made.
struct StartOptions {
  std::string indexHtmlFile = tilvaneSettings.indexHtmlFile;  ///< the page to show
  std::int64_t port = tilvaneSettings.port;                   ///< server mode's port
  std::string bindAddr = tilvaneSettings.bindAddr;            ///< server mode's address
  std::string title = tilvaneSettings.title;                  ///< the window's title
  std::int64_t width = tilvaneSettings.width;                 ///< the window's width
  std::int64_t height = tilvaneSettings.height;               ///< the window's height
  bool resizable = tilvaneSettings.resizable;                 ///< the user may resize it
  bool debug = tilvaneSettings.debug;                         ///< inspector and context menu
  bool run = tilvaneSettings.run;                             ///< enter the loop now
};
/// start() with its arguments by name.
void start(const StartOptions& options);
/// Prepares the mode start() would choose without entering its loop; run()
/// enters it later. Its own `debug` and `run` have no effect.
void init(const std::string& indexHtmlFile = std::string(tilvaneSettings.indexHtmlFile),
          std::int64_t port = tilvaneSettings.port,
          const std::string& bindAddr = std::string(tilvaneSettings.bindAddr),
          const std::string& title = std::string(tilvaneSettings.title),
          std::int64_t width = tilvaneSettings.width, std::int64_t height = tilvaneSettings.height,
          bool resizable = tilvaneSettings.resizable, bool debug = tilvaneSettings.debug,
          bool run = false);
/// Enters the loop of the prepared mode on this thread; returns when it ends
/// and throws the error that ended the server, if any.
void run();
/// Server mode: serves the page's folder over HTTP on `bindAddr`:`port`,
/// with the pushes of callJs() on "/ws".
void startHttpServer(const std::string& indexHtmlFile = std::string(tilvaneSettings.indexHtmlFile),
                     std::int64_t port = tilvaneSettings.port,
                     const std::string& bindAddr = std::string(tilvaneSettings.bindAddr),
                     bool run = tilvaneSettings.run);
/// Desktop mode: the page in a GTK window with a WebKitGTK web view. Without
/// a display it logs an error and returns.
void startDesktop(const std::string& indexHtmlFile = std::string(tilvaneSettings.indexHtmlFile),
                  const std::string& title = std::string(tilvaneSettings.title),
                  std::int64_t width = tilvaneSettings.width,
                  std::int64_t height = tilvaneSettings.height,
                  bool resizable = tilvaneSettings.resizable, bool debug = tilvaneSettings.debug,
                  bool run = tilvaneSettings.run);
/// Ends server mode's loop. Returns at once, from any thread; the loop ends
/// shortly after, on its own thread.
void stopHttpServer();
/// Ends the running loop of either mode. Returns at once, from any thread;
/// the loop ends shortly after, on its own thread.
void stop();
/// The port the HTTP server listens on, 0 while none listens: with port 0
/// asked for, the one the system chose. Callable from any thread.
std::int64_t serverPort();
/// true: the next start() serves over HTTP; false: it shows a window, also
/// where "/.dockerenv" exists.
void setUseServer(bool val);
/// Whether server mode demands a global token with each request.
void setUseGlobalToken(bool val);

/// Loads the index page into memory (per thread) unless it is static or blank.
void updateIndexContent(const std::string& absolutePath);
/// A data URL of the page `content` (returned as it is if it already is one).
std::string toDataUrl(const std::string& content);
/// Splits at the last '?' or '#' and makes a relative path absolute: the
/// path and the suffix.
std::pair<std::string, std::string> getAbsPath(const std::string& indexHtmlFile);
/// The folder of the running program (of the interpreter for Python).
std::string getCurrentAppDir();

/// Called between two passes of the running loop (server or desktop) on the
/// loop's thread. An exception thrown by it ends the loop and leaves `run`,
/// `start`, `startHttpServer` or `startDesktop` with that exception.
void setLoopCheck(std::function<void()> check);

// ---------------------------------------------------------------------------
// Calls into the page: window.ui.callFunction(functionName, ...args).

/// Calls the page function `functionName` with one string argument,
/// escaped for a JavaScript/JSON string literal. From any thread; nothing
/// comes back. Calls made before the window or the server's first "/ws" page
/// is ready wait for whichever comes first (up to `maxQueuedCalls`); once the
/// server's first page has connected, a call while no page is open is dropped.
void callJs(const std::string& functionName, const std::string& argsString);
/// Calls the page function `functionName` with `argsString`, an already
/// escaped argument list ("1,2", "\"a\"", "").
void callFrontendJsEscaped(const std::string& functionName, const std::string& argsString);
/// Receives the script text of every call into the page, once installed.
using CustomJsEval = void (*)(const char* script);
/// When set, every call into the page goes to `hook` as script text instead
/// of a renderer; nullptr removes it.
void setCustomJsEval(CustomJsEval hook);

// ---------------------------------------------------------------------------
// Logging, for code built on the library (its C and Python layers): one
// record through the library's log handlers, when the global filter lets
// `level` pass (1 debug, 2 info, 3 notice, 4 warn, 5 error, 6 fatal).

/// Logs `message` at `level` (1 debug ... 6 fatal) through the library's
/// log handlers, when the global filter lets the level pass.
void logMessage(int level, const std::string& message);

/// The global log filter: records below `level` are dropped (0 lets all
/// through, the default; 7 none). Throws std::invalid_argument outside 0..7.
void setLogLevel(std::int64_t level);

/// A body or message as it may appear in a log line: whole when it has at most
/// tilvaneSettings.maxLoggedBodyBytes bytes, else that many (never half a UTF-8
/// sequence) and "… (N bytes)" with its full size.
std::string logPreview(std::string_view text);

// ---------------------------------------------------------------------------
// Window operations (desktop mode). Without a window they do nothing and the
// dialogs return "". Dialogs and setBorderless must run on the GUI thread.

/// A modal folder chooser titled `title`: the chosen folder, or "".
std::string selectFolderDialog(const std::string& title);
/// A modal file chooser titled `title`: the chosen file, or "".
std::string selectFileDialog(const std::string& title);
/// The window's icon, from an image file.
void setIcon(const std::string& icon);
/// Ends desktop mode's loop; returns at once.
void stopDesktop();
/// Shows the window's decorations (title bar, borders) when `decorated`,
/// hides them otherwise.
void setBorderless(bool decorated = false);
/// Fullscreen on or off.
void setFullscreen(bool fullScreen = true);
/// The web view's background colour, seen where the page paints none.
void setColor(std::uint8_t r, std::uint8_t g, std::uint8_t b, std::uint8_t alpha);
/// The largest size the user may give the window, in pixels.
void setMaxSize(std::int64_t width, std::int64_t height);
/// The smallest size the user may give the window, in pixels.
void setMinSize(std::int64_t width, std::int64_t height);
/// Raises the window and gives it the focus; the arguments are not used.
void focus(std::int64_t width = 0, std::int64_t height = 0);

}  // namespace tilvane

#pragma GCC visibility pop

#include "tilvane/expose.hpp"
