#include "core/globals.hpp"

#include "core/paths.hpp"

namespace tilvane {

// tilvaneSettings and tilvaneVars are defined in the facade's translation
// unit, ahead of the object that initialises the modules, so that their
// construction is ordered before it on every compiler.
thread_local std::string indexContent;

TilvaneSettings initSettings(const std::string& indexHtmlFile, std::int64_t port,
                             const std::string& bindAddr, const std::string& title,
                             std::int64_t width, std::int64_t height, bool resizable) {
  TilvaneSettings s;
  s.indexHtmlFile = indexHtmlFile;
  s.port = port;
  s.bindAddr = bindAddr;
  s.title = title;
  s.width = width;
  s.height = height;
  s.resizable = resizable;
  s.debug = false;
  s.useHttpServer = paths::isRegularFile("/.dockerenv");
  s.useGlobalToken = true;
  s.useStaticIndexContent = false;
  s.run = true;
  return s;
}

std::shared_ptr<RuntimeVars> newRuntime() {
  auto vars = std::make_shared<RuntimeVars>();
  vars->storage.reserve(32);
  vars->responseHttpHeader = {{"Access-Control-Allow-Origin", "127.0.0.1"}};
  vars->storageFile = "storage.json";
  return vars;
}

void globals::init() {
  tilvaneSettings =
      initSettings("../dist/inlined.html", 8000, "localhost", "tilvane", 640, 480, true);
  tilvaneVars = newRuntime();
}

logging::Handlers* logging::runtimeHandlers() { return tilvaneVars ? &tilvaneVars->log : nullptr; }

bool isBlank(std::string_view text) {
  return text.find_first_not_of(" \t\n\r\v\f") == std::string_view::npos;
}

}  // namespace tilvane
