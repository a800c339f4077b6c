// A build without the desktop renderer: there is never a window, so every
// window operation behaves as it does without one.
#include "core/logging.hpp"
#include "desktop/desktop.hpp"
#include "tilvane/tilvane.hpp"

namespace tilvane {

namespace desktop {
void initModule() {}
bool uiAvailable() { return false; }
bool runDesktop(const std::string&, const std::string&, std::int64_t, std::int64_t, bool, bool,
                bool) {
  return false;
}
void runWebview() { TILVANE_LOG(Debug, "stopping ..."); }
void waitForThreads() {}
void callFrontendJsEscapedWebview(const std::string&, const std::string&) {}
}  // namespace desktop

std::string selectFolderDialog(const std::string&) { return {}; }
std::string selectFileDialog(const std::string&) { return {}; }
void setIcon(const std::string&) {}
void stopDesktop() { TILVANE_LOG(Debug, "stopping ..."); }
void setBorderless(bool) {}
void setFullscreen(bool) {}
void setColor(std::uint8_t, std::uint8_t, std::uint8_t, std::uint8_t) {}
void setMaxSize(std::int64_t, std::int64_t) {}
void setMinSize(std::int64_t, std::int64_t) {}
void focus(std::int64_t, std::int64_t) {}

}  // namespace tilvane
