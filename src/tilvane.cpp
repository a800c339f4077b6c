// The facade: module initialisation order, mode selection, start/run/stop,
// the index page and calls into the page. The only place that knows both
// renderers.
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <mutex>
#include <stdexcept>
#include <system_error>

#include "core/base64.hpp"
#include "core/dispatch.hpp"
#include "core/globals.hpp"
#include "core/json.hpp"
#include "core/logging.hpp"
#include "core/paths.hpp"
#include "core/replay.hpp"
#include "core/requestMap.hpp"
#include "core/storage.hpp"
#include "desktop/desktop.hpp"
#include "server/server.hpp"
#include "tilvane/tilvane.hpp"

namespace tilvane {

// Defined here, before moduleInit below: within one translation unit their
// construction is guaranteed to come first.
TilvaneSettings tilvaneSettings{};

namespace {
// constinit makes the compiler reject anything but constant initialisation, so this holder exists
// before any dynamic initialiser runs, in whatever order the linker placed them.
constinit NeverDestroyed<std::shared_ptr<RuntimeVars>> runtime;
}  // namespace
std::shared_ptr<RuntimeVars>& tilvaneVars = runtime.value;

namespace {

// The two renderers as the call queue sees them.
class ServerPages final : public PageRoom {
 public:
  explicit ServerPages(server::ServerRoom& room) : room_(room) {}
  void callFrontendJsEscaped(const std::string& functionName, const std::string& argsString) override {
    room_.callFrontendJsEscapedHttp(functionName, argsString);
  }

 private:
  // A plain reference: the room is owned by RuntimeVars and has to stay alive as long as the call
  // queue may use this adapter.
  server::ServerRoom& room_;
};

class WindowPage final : public PageRoom {
 public:
  explicit WindowPage(desktop::DesktopRoom& room) : room_(room) {}
  void callFrontendJsEscaped(const std::string& functionName, const std::string& argsString) override {
    room_.callFrontendJsEscapedWebview(functionName, argsString);
  }

 private:
  desktop::DesktopRoom& room_;
};

RuntimeVars& core() { return *tilvaneVars; }
server::ServerRoom& serverRoom() { return *core().serverRoom; }
desktop::DesktopRoom& desktopRoom() { return *core().desktopRoom; }

// Modules initialise in one fixed order, from here only, so that no module
// depends on the order in which the linker lays out static initialisers.
void initialiseModules() {
  tilvaneSettings = initSettings("../dist/inlined.html", 8000, "localhost", "tilvane", 640, 480, true);
  tilvaneVars = std::make_shared<RuntimeVars>(tilvaneSettings);
  RuntimeVars& c = core();
  logging::install(&c.log);
  c.serverRoom = server::newServerRoom(c);
  c.desktopRoom = desktop::newDesktopRoom(c);
  c.calls.wire(CallQueue::server, std::make_unique<ServerPages>(*c.serverRoom));
  c.calls.wire(CallQueue::desktop, std::make_unique<WindowPage>(*c.desktopRoom));
  requestMap::init(c.registry);
  logging::addHandler(std::make_shared<logging::StreamLogger>(stdout, "$levelname ", 0));
}

// Constructing this one static object runs the whole setup during static initialisation, so a
// program can register handlers as the first thing in main.
struct ModuleInit {
  ModuleInit() { initialiseModules(); }
} moduleInit;

// The host of a URL: an IPv6 address goes in brackets.
std::string urlHost(const std::string& bindAddr) {
  return bindAddr.find(':') != std::string::npos && !bindAddr.starts_with('[') ? "[" + bindAddr + "]" : bindAddr;
}

std::string serverUrl(const std::string& bindAddr, std::int64_t port) {
  return "http://" + urlHost(bindAddr) + ":" + std::to_string(port);
}

// Refused before anything is bound or printed: the socket layer would take
// the port modulo 65536 and listen somewhere nobody asked for.
void checkPort(std::int64_t port) {
  // Both ends are valid, 0 included. 65616 is refused here with an exception; taken modulo 65536
  // it would have become port 80.
  if (port < 0 || port > 65535)
    throw std::invalid_argument("Cannot start the HTTP server: port " + std::to_string(port) +
                                " is outside 0-65535");
}

// One loop at a time: a second start would serve on another port (or open a
// second window) and neither would return.
void refuseWhileRunning(const char* operation) {
  if (core().startState.running)
    throw std::logic_error(std::string(operation) +
                           ": a loop already runs (on another thread, or this is one of its "
                           "handlers); stop() it and let it return first");
}

// Nothing to show is a mistake the program hears of before anything listens
// or opens: a mistyped path would otherwise only show as 404s. A page held in
// memory (useStaticIndexContent) or a data URL needs no file.
void requirePage(const std::string& path) {
  if (path.starts_with("data:") || paths::isRegularFile(path)) return;
  if (tilvaneSettings.useStaticIndexContent && !isBlank(*core().page.index())) return;
  throw std::system_error(ENOENT, std::generic_category(), "Page file not found: " + path);
}

// start and init promise server mode when no window can be shown, and say
// why they serve when the program did not ask for it.
void fallBackToServerWithoutUi(const std::string& bindAddr, std::int64_t port) {
  if (tilvaneSettings.useHttpServer) {
    if (core().startState.modeByDefault && paths::isRegularFile("/.dockerenv")) {
      checkPort(port);
      // Port 0: the server logs its address once the system has chosen the port.
      TILVANE_LOG(Info, "/.dockerenv exists, so server mode is the default here: serving " +
                            (port == 0 ? std::string("over HTTP") : serverUrl(bindAddr, port)) +
                            " (setUseServer(false) before start opens a window)");
    }
    return;
  }
  if (desktopRoom().uiAvailable()) return;
  checkPort(port);
  // Port 0: the server logs its address once the system has chosen the port.
  TILVANE_LOG(Info, port == 0 ? std::string("No display available, serving over HTTP instead")
                              : "No display available, serving " + serverUrl(bindAddr, port) + " instead");
  tilvaneSettings.useHttpServer = true;
}

void startChosenMode(const std::string& indexHtmlFile, std::int64_t port,
                     const std::string& bindAddr, const std::string& title, std::int64_t width,
                     std::int64_t height, bool resizable, bool debug, bool run) {
  refuseWhileRunning("start()");
  requirePage(getAbsPath(indexHtmlFile).first);
  fallBackToServerWithoutUi(bindAddr, port);
  if (tilvaneSettings.useHttpServer)
    startHttpServer(indexHtmlFile, port, bindAddr, run);
  else
    startDesktop(indexHtmlFile, title, width, height, resizable, debug, run);
}

}  // namespace

void start(const std::string& indexHtmlFile, std::int64_t port, const std::string& bindAddr,
           const std::string& title, std::int64_t width, std::int64_t height, bool resizable,
           bool debug, bool run) {
  startChosenMode(indexHtmlFile, port, bindAddr, title, width, height, resizable, debug, run);
}

void start(const StartOptions& o) {
  startChosenMode(o.indexHtmlFile, o.port, o.bindAddr, o.title, o.width, o.height, o.resizable,
                  o.debug, o.run);
}

void init(const std::string& indexHtmlFile, std::int64_t port, const std::string& bindAddr,
          const std::string& title, std::int64_t width, std::int64_t height, bool resizable,
          bool /*debug*/, bool /*run*/) {
  // The caller's debug and run arguments are ignored: debug comes from the settings and run is
  // false, so nothing is shown or served until run() is called.
  startChosenMode(indexHtmlFile, port, bindAddr, title, width, height, resizable,
                  tilvaneSettings.debug, false);
}

void run() {
  StartState& state = core().startState;
  refuseWhileRunning("run()");
  if (tilvaneSettings.useHttpServer) checkPort(tilvaneSettings.port);
  if (!state.prepared)
    throw std::logic_error(
        "run() has nothing to run: start(), init(), startHttpServer() or startDesktop() with run "
        "false prepare a mode first, and a loop that ended or stop() lets go of it");
  if (state.running.exchange(true)) refuseWhileRunning("run()");
  // However the loop ends, what it ran is used up: run() again needs a start.
  struct Ended {
    StartState& state;
    ~Ended() {
      state.prepared = false;
      state.running = false;
    }
  } ended{state};
  core().loop.begin();
  if (tilvaneSettings.useHttpServer) {
    serverRoom().runServer();
  } else {
    desktopRoom().runWebview();
    desktopRoom().waitForThreads();
  }
}

void startHttpServer(const std::string& indexHtmlFile, std::int64_t port,
                     const std::string& bindAddr, bool run) {
  refuseWhileRunning("startHttpServer()");
  checkPort(port);
  const auto [path, suffix] = getAbsPath(indexHtmlFile);
  requirePage(path);
  tilvaneSettings.port = port;
  tilvaneSettings.bindAddr = bindAddr;
  tilvaneSettings.useHttpServer = true;

  updateIndexContent(path);
  TILVANE_LOG(Debug, "Starting internal webserver on " + serverUrl(bindAddr, port));

  core().responseHttpHeader = {
      {"Access-Control-Allow-Origin", bindAddr == "0.0.0.0" || bindAddr == "::" ? "*" : "http://" + urlHost(bindAddr)}};
  core().staticDir = paths::parentDir(path);
  core().startState.prepared = true;

  if (run) tilvane::run();
}

void startDesktop(const std::string& indexHtmlFile, const std::string& title, std::int64_t width,
                  std::int64_t height, bool resizable, bool debug, bool run) {
  refuseWhileRunning("startDesktop()");
  const auto [path, suffix] = getAbsPath(indexHtmlFile);
  requirePage(path);
  tilvaneSettings.useHttpServer = false;

  updateIndexContent(path);

  std::string url;
  if (isBlank(suffix) && (indexHtmlFile.find("inlined.html") != std::string::npos ||
                          path.starts_with("data:"))) {
    TILVANE_LOG(Debug, "Starting desktop with data url");
    url = toDataUrl(*core().page.index());
  } else {
    TILVANE_LOG(Debug, "Starting desktop with file url");
    url = "file://" + path + suffix;
  }

  if (!desktopRoom().runDesktop(url, title, width, height, resizable, debug, run)) {
    TILVANE_LOG(Error,
                "Cannot open the desktop window: GTK could not be initialised (no display "
                "available)");
    return;
  }
  core().startState.prepared = true;
  if (run) tilvane::run();
}

void stopHttpServer() {
  core().startState.prepared = false;
  core().loop.end();
  serverRoom().stopServer();
}

void stop() {
  core().startState.prepared = false;
  core().loop.end();
  serverRoom().stopServer();
  desktopRoom().stopDesktop();
}

unsigned short server::listeningPort() { return serverRoom().listeningPort(); }
std::int64_t serverPort() { return serverRoom().listeningPort(); }

void setUseServer(bool val) {
  core().startState.modeByDefault = false;
  tilvaneSettings.useHttpServer = val;
}
void setUseGlobalToken(bool val) { tilvaneSettings.useGlobalToken = val; }

// The page is held by the core object, not by the thread that loads it: the
// loop that serves or shows it may run on another thread.
void updateIndexContent(const std::string& absolutePath) {
  static constexpr std::string_view inlinedPage = "dist/inlined.html";
  PageContent& page = core().page;
  if (!tilvaneSettings.useStaticIndexContent && paths::isRegularFile(absolutePath)) {
    std::string content = paths::readFile(absolutePath);
    const bool emptyInlined =
        absolutePath.find(inlinedPage) != std::string::npos && content.empty();
    if (!emptyInlined) page.setIndex(std::move(content));
  }
  if (isBlank(*page.index())) {
    TILVANE_LOG(Debug, "Using default ../dist/inlined.html");
    page.setIndex({});
  }
}

std::string toDataUrl(const std::string& content) {
  // Content that is a data URL already passes through, so it is not encoded twice. Otherwise "<p>"
  // becomes "data:text/html;base64, PHA+".
  if (content.starts_with("data:")) return content;
  return "data:text/html;base64, " + base64::encode(content);
}

void setLogLevel(std::int64_t level) {
  // Compared as 64-bit before the cast: narrowed to int first, 4294967296 would turn into 0 and
  // pass as a valid level.
  if (level < logging::All || level > logging::None)
    throw std::invalid_argument("log level must lie between 0 (all) and 7 (none), not " +
                                std::to_string(level));
  logging::setGlobalLevel(static_cast<int>(level));
}

void setLoopCheck(std::function<void()> check) { core().loopCheck = std::move(check); }

// The argument becomes one JSON string literal, which is JavaScript too: any
// text, line breaks and quotes included, reaches the page as it was given.
void callJs(const std::string& functionName, const std::string& argsString) {
  callFrontendJsEscaped(functionName, jsStringLiteral(argsString));
}

void callFrontendJsEscaped(const std::string& functionName, const std::string& argsString) {
  if (CustomJsEval hook = core().customJsEval.load()) {
    const std::string script = frontendCallScript(functionName, argsString);
    hook(script.c_str());
  } else {
    core().calls.call(tilvaneSettings.useHttpServer ? CallQueue::server : CallQueue::desktop,
                            functionName, argsString);
  }
}

void setCustomJsEval(CustomJsEval hook) { core().customJsEval.store(hook); }

// The registry, dispatch, request log and storage of the public API: the
// process's core object.

void add(const std::string& request, JsonHandler callback, const std::string& jsSignature) {
  core().registry.add(request, requestMap::jsonEntry(std::move(callback), jsSignature));
}
void add(const std::string& request, DeferredHandler callback, const std::string& jsSignature) {
  core().registry.add(request, requestMap::deferredEntry(request, std::move(callback), jsSignature));
}
void add(const std::string& request, NoArgHandler callback) {
  core().registry.add(request, requestMap::noArgEntry(std::move(callback)));
}
void add(const std::string& request, OneStringHandler callback) {
  core().registry.add(request, requestMap::oneStringEntry(request, std::move(callback)));
}
void add(const std::string& request, TwoStringHandler callback) {
  core().registry.add(request, requestMap::twoStringEntry(request, std::move(callback)));
}

std::string dispatchJsonRequest(const Json& jsonMessage) { return core().dispatch.dispatch(jsonMessage); }
void dispatchJsonRequest(const Json& jsonMessage, Reply reply) { core().dispatch.dispatch(jsonMessage, reply); }

std::string dispatchRequest(const std::string& request, const std::string& value) {
  return replay::dispatchRequest(core().dispatch, request, value);
}
std::string dispatchCommandLineArg(const std::string& escapedArgv) {
  return replay::dispatchCommandLineArg(core().dispatch, escapedArgv);
}
void readAndParseJsonCmdFile(const std::string& filename) {
  replay::readAndParseJsonCmdFile(core().dispatch, filename);
}

void enableRequestLogger() { core().requestLog.enable(); }
void disableRequestLogger() { core().requestLog.disable(); }

namespace {

// A file that could never be written is refused now, not at the first write.
void requireStorageFolder(const std::string& file) {
  const std::string folder = paths::parentDir(file);
  if (folder.empty()) return;
  struct stat st {};
  const bool exists = ::stat(folder.c_str(), &st) == 0;
  if (exists && S_ISDIR(st.st_mode)) return;
  const int error = exists ? ENOTDIR : errno;
  throw std::system_error(error, std::generic_category(),
                          "Cannot keep storage in " + file + ": the folder " + folder +
                              (exists ? " is not a folder" : " cannot be used"));
}

Storage& enabledStorage() {
  Storage& storage = core().storage;
  {
    std::lock_guard lock(storage.mutex);
    if (storage.enabled) return storage;
  }
  throw std::logic_error("storage is not enabled: call enableStorage() first");
}

}  // namespace

void enableStorage(const std::string& storageFile) {
  Storage& storage = core().storage;
  if (!storageFile.empty()) requireStorageFolder(storageFile);
  storage::initStorage(storage, storageFile);
  // The library's own requests: news only when debugging.
  core().registry.add("getStoredVal",
                      requestMap::oneStringEntry("getStoredVal", [&storage](const std::string& key) {
                        return storage::getStoredVal(storage, key);
                      }),
                      logging::Debug);
  core().registry.add(
      "setStoredVal",
      requestMap::twoStringEntry("setStoredVal",
                                 [&storage](const std::string& key, const std::string& value) {
                                   return storage::setStoredVal(storage, key, value);
                                 }),
      logging::Debug);
  std::lock_guard lock(storage.mutex);
  storage.enabled = true;
}

std::string getStoredVal(const std::string& key) { return storage::getStoredVal(enabledStorage(), key); }
void setStoredVal(const std::string& key, const std::string& value) {
  storage::setStoredVal(enabledStorage(), key, value);
}
void removeStoredVal(const std::string& key) { storage::removeStoredVal(enabledStorage(), key); }

std::shared_ptr<WorkerPool> defaultWorkerPool() { return core().defaultPool.get(); }

}  // namespace tilvane
