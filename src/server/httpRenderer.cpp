#include "server/httpRenderer.hpp"

#include <algorithm>

namespace tilvane::server {

std::shared_ptr<ServerRoom> newServerRoom(RuntimeVars& vars) {
  auto renderer = std::make_shared<HttpRenderer>();
  vars.httpRenderer = renderer.get();
  return renderer;
}

// Published before any request or push can come (the facade creates it at
// start-up), and never let go of while the process runs.
HttpRenderer& getInstance() { return *tilvaneVars->httpRenderer.load(std::memory_order_relaxed); }

unsigned short listeningPort() { return getInstance().listeningPort(); }

DefaultHeader currentDefaultHeader() {
  HttpRenderer& renderer = getInstance();
  const std::vector<HeaderPair>& now = tilvaneVars->responseHttpHeader;
  const auto same = [&now](const std::vector<HeaderPair>& copy) {
    return std::equal(copy.begin(), copy.end(), now.begin(), now.end(),
                      [](const HeaderPair& a, const HeaderPair& b) { return a.key == b.key && a.val == b.val; });
  };
  if (!renderer.defaultHeader || !same(*renderer.defaultHeader))
    renderer.defaultHeader = std::make_shared<const std::vector<HeaderPair>>(now);
  return renderer.defaultHeader;
}

}  // namespace tilvane::server
