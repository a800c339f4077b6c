// The facade: module initialisation order, mode selection, start/run/stop,
// the index page and calls into the page. The only place that knows both
// renderers.
#include <cstdio>
#include <stdexcept>

#include "core/base64.hpp"
#include "core/globals.hpp"
#include "core/json.hpp"
#include "core/logging.hpp"
#include "core/paths.hpp"
#include "core/requestMap.hpp"
#include "desktop/desktop.hpp"
#include "server/server.hpp"
#include "tilvane/tilvane.hpp"

namespace tilvane {

// Defined here, before moduleInit below: within one translation unit their
// construction is guaranteed to come first.
TilvaneSettings tilvaneSettings{};

namespace {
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

server::ServerRoom& serverRoom() { return *tilvaneVars->serverRoom; }
desktop::DesktopRoom& desktopRoom() { return *tilvaneVars->desktopRoom; }

// Modules initialise in one fixed order, from here only, so that no module
// depends on the order in which the linker lays out static initialisers.
void initialiseModules() {
  globals::init();
  RuntimeVars& vars = *tilvaneVars;
  vars.serverRoom = server::newServerRoom(vars);
  vars.desktopRoom = desktop::newDesktopRoom(vars);
  vars.calls.wire(CallQueue::server, std::make_unique<ServerPages>(*vars.serverRoom));
  vars.calls.wire(CallQueue::desktop, std::make_unique<WindowPage>(*vars.desktopRoom));
  requestMap::init();
  logging::addHandler(std::make_shared<logging::StreamLogger>(stdout, "$levelname ", 0));
}

struct ModuleInit {
  ModuleInit() { initialiseModules(); }
} moduleInit;

std::string serverUrl(const std::string& bindAddr, std::int64_t port) {
  return "http://" + bindAddr + ":" + std::to_string(port);
}

// Refused before anything is bound or printed: the socket layer would take
// the port modulo 65536 and listen somewhere nobody asked for.
void checkPort(std::int64_t port) {
  if (port < 0 || port > 65535)
    throw std::invalid_argument("Cannot start the HTTP server: port " + std::to_string(port) +
                                " is outside 0-65535");
}

// start and init promise server mode when no window can be shown.
void fallBackToServerWithoutUi(const std::string& bindAddr, std::int64_t port) {
  if (tilvaneSettings.useHttpServer || desktopRoom().uiAvailable()) return;
  checkPort(port);
  // Port 0: the server logs its address once the system has chosen the port.
  TILVANE_LOG(Info, port == 0 ? std::string("No display available, serving over HTTP instead")
                              : "No display available, serving " + serverUrl(bindAddr, port) + " instead");
  tilvaneSettings.useHttpServer = true;
}

void startChosenMode(const std::string& indexHtmlFile, std::int64_t port,
                     const std::string& bindAddr, const std::string& title, std::int64_t width,
                     std::int64_t height, bool resizable, bool debug, bool run) {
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
  startChosenMode(indexHtmlFile, port, bindAddr, title, width, height, resizable,
                  tilvaneSettings.debug, false);
}

void run() {
  if (tilvaneSettings.useHttpServer) checkPort(tilvaneSettings.port);
  tilvaneSettings.run = true;
  if (tilvaneSettings.useHttpServer) {
    serverRoom().runServer();
  } else {
    desktopRoom().runWebview();
    desktopRoom().waitForThreads();
  }
}

void startHttpServer(const std::string& indexHtmlFile, std::int64_t port,
                     const std::string& bindAddr, bool run) {
  checkPort(port);
  tilvaneSettings.port = port;
  tilvaneSettings.bindAddr = bindAddr;
  tilvaneSettings.run = run;
  tilvaneSettings.useHttpServer = true;

  const auto [path, suffix] = getAbsPath(indexHtmlFile);
  updateIndexContent(path);
  TILVANE_LOG(Debug, "Starting internal webserver on " +
                         (port == 0 ? bindAddr + ", on a port the system chooses" : serverUrl(bindAddr, port)));

  tilvaneVars->responseHttpHeader = {
      {"Access-Control-Allow-Origin", bindAddr == "0.0.0.0" ? "*" : "http://" + bindAddr}};
  tilvaneVars->staticDir = paths::parentDir(path);

  if (run) tilvane::run();
}

void startDesktop(const std::string& indexHtmlFile, const std::string& title, std::int64_t width,
                  std::int64_t height, bool resizable, bool debug, bool run) {
  tilvaneSettings.useHttpServer = false;

  const auto [path, suffix] = getAbsPath(indexHtmlFile);
  updateIndexContent(path);

  std::string url;
  if (isBlank(suffix) && (indexHtmlFile.find("inlined.html") != std::string::npos ||
                          path.starts_with("data:"))) {
    TILVANE_LOG(Debug, "Starting desktop with data url");
    url = toDataUrl(indexContent);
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
  if (run) tilvane::run();
}

void stopHttpServer() {
  tilvaneSettings.run = false;
  serverRoom().stopServer();
}

void stop() {
  tilvaneSettings.run = false;
  serverRoom().stopServer();
  desktopRoom().stopDesktop();
}

std::int64_t serverPort() { return serverRoom().listeningPort(); }

void setUseServer(bool val) { tilvaneSettings.useHttpServer = val; }
void setUseGlobalToken(bool val) { tilvaneSettings.useGlobalToken = val; }

void updateIndexContent(const std::string& absolutePath) {
  static constexpr std::string_view inlinedPage = "dist/inlined.html";
  if (!tilvaneSettings.useStaticIndexContent && paths::isRegularFile(absolutePath)) {
    std::string content = paths::readFile(absolutePath);
    const bool emptyInlined =
        absolutePath.find(inlinedPage) != std::string::npos && content.empty();
    if (!emptyInlined) indexContent = std::move(content);
  }
  if (isBlank(indexContent)) {
    TILVANE_LOG(Debug, "Using default ../dist/inlined.html");
    indexContent.clear();
    // Nothing to show: a mistyped page path would otherwise only be seen as 404s.
    if (!paths::isRegularFile(absolutePath))
      TILVANE_LOG(Error, "Page file not found: " + absolutePath);
  }
}

std::string toDataUrl(const std::string& content) {
  if (content.starts_with("data:")) return content;
  return "data:text/html;base64, " + base64::encode(content);
}

void setLogLevel(std::int64_t level) {
  if (level < logging::All || level > logging::None)
    throw std::invalid_argument("log level must lie between 0 (all) and 7 (none), not " +
                                std::to_string(level));
  logging::setGlobalLevel(static_cast<int>(level));
}

void setLoopCheck(std::function<void()> check) { tilvaneVars->loopCheck = std::move(check); }

// The argument becomes one JSON string literal, which is JavaScript too: any
// text, line breaks and quotes included, reaches the page as it was given.
void callJs(const std::string& functionName, const std::string& argsString) {
  callFrontendJsEscaped(functionName, jsStringLiteral(argsString));
}

void callFrontendJsEscaped(const std::string& functionName, const std::string& argsString) {
  if (CustomJsEval hook = tilvaneVars->customJsEval.load()) {
    const std::string script = frontendCallScript(functionName, argsString);
    hook(script.c_str());
  } else {
    tilvaneVars->calls.call(tilvaneSettings.useHttpServer ? CallQueue::server : CallQueue::desktop,
                            functionName, argsString);
  }
}

void setCustomJsEval(CustomJsEval hook) { tilvaneVars->customJsEval.store(hook); }

}  // namespace tilvane
