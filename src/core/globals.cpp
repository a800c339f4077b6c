/*
 * Fills the start-up settings from the caller's arguments and fixed defaults, and tells whether a
 * text is blank.
 */
#include "tilvane/tilvane.hpp"

#include "core/paths.hpp"
#include "core/text.hpp"

namespace tilvane {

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
  // Docker puts this file at a container's root, so HTTP serving starts out on there.
  s.useHttpServer = paths::isRegularFile("/.dockerenv");
  s.useGlobalToken = true;
  s.useStaticIndexContent = false;
  s.run = true;
  return s;
}

bool isBlank(std::string_view text) {
  // Empty text counts as blank too, as the search finds nothing.
  return text.find_first_not_of(" \t\n\r\v\f") == std::string_view::npos;
}

}  // namespace tilvane
