// tilvane: native request handlers behind an HTML/JavaScript page, shown in a
// WebKitGTK window (desktop mode) or served over HTTP/WebSocket (server mode).
//
// The C++ API of the library. Everything lives in namespace tilvane.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>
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
  /// further, with head-room; 0 leaves only that cap. Default 1000.
  std::int64_t maxConnections = 1000;
  /// Bytes of pushes queued for one "/ws" page that is not reading; a page
  /// past it is dropped with a close frame (policy violation). Default 16 MiB.
  std::int64_t maxPushQueueBytes = 16 * 1024 * 1024;
  /// Milliseconds a stop gives open connections to finish the reply in
  /// flight and the close handshake of "/ws" pages; then they are closed, so
  /// a page or client that does not read cannot hold the stop. Default 1 s.
  std::int64_t stopTimeoutMs = 1'000;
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

// A body or message as it may appear in a log line: whole when it has at most
// tilvaneSettings.maxLoggedBodyBytes bytes, else that many (never half a UTF-8
// sequence) and "… (N bytes)" with its full size.
std::string logPreview(std::string_view text);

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
