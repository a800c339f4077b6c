/*
 * Creates the renderer, leaving the core a plain pointer to it that the returned shared_ptr must
 * outlive, and hands out shared snapshots of the default response headers.
 */
#include "server/httpRenderer.hpp"

#include <algorithm>

namespace tilvane::server {

std::shared_ptr<ServerRoom> newServerRoom(Core& core) {
  auto renderer = std::make_shared<HttpRenderer>(core);
  core.httpRenderer = renderer.get();
  return renderer;
}

DefaultHeader currentDefaultHeader(HttpRenderer& renderer) {
  const std::vector<HeaderPair>& now = renderer.core.responseHttpHeader;
  const auto same = [&now](const std::vector<HeaderPair>& copy) {
    return std::equal(copy.begin(), copy.end(), now.begin(), now.end(),
                      [](const HeaderPair& a, const HeaderPair& b) { return a.key == b.key && a.val == b.val; });
  };
  // A changed list gets a new vector; the old one is never edited, since earlier requests may
  // still hold it.
  if (!renderer.defaultHeader || !same(*renderer.defaultHeader))
    renderer.defaultHeader = std::make_shared<const std::vector<HeaderPair>>(now);
  return renderer.defaultHeader;
}

}  // namespace tilvane::server
