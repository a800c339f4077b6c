// The desktop module's entry point: the one symbol libtilvane-desktop.so
// exports. The interface forwards to the desktop room's own functions.
#include <mutex>

#include "desktop/desktop.hpp"
#include "desktop/module.hpp"
#include "desktop/moduleHost.hpp"

namespace tilvane::desktop {
namespace {

class Window final : public DesktopModule {
 public:
  bool uiAvailable() const override { return desktop::uiAvailable(); }
  bool runDesktop(const std::string& url, const std::string& title, std::int64_t width,
                  std::int64_t height, bool resizable, bool debug, bool run) const override {
    return desktop::runDesktop(url, title, width, height, resizable, debug, run);
  }
  void runWebview() const override { desktop::runWebview(); }
  void waitForThreads() const override { desktop::waitForThreads(); }
  void callFrontendJsEscapedWebview(const std::string& functionName,
                                    const std::string& argsString) const override {
    desktop::callFrontendJsEscapedWebview(functionName, argsString);
  }

  std::string selectFolderDialog(const std::string& title) const override {
    return tilvane::selectFolderDialog(title);
  }
  std::string selectFileDialog(const std::string& title) const override {
    return tilvane::selectFileDialog(title);
  }
  void setIcon(const std::string& icon) const override { tilvane::setIcon(icon); }
  void stopDesktop() const override { tilvane::stopDesktop(); }
  void setBorderless(bool decorated) const override { tilvane::setBorderless(decorated); }
  void setFullscreen(bool fullScreen) const override { tilvane::setFullscreen(fullScreen); }
  void setColor(std::uint8_t r, std::uint8_t g, std::uint8_t b, std::uint8_t alpha) const override {
    tilvane::setColor(r, g, b, alpha);
  }
  void setMaxSize(std::int64_t width, std::int64_t height) const override {
    tilvane::setMaxSize(width, height);
  }
  void setMinSize(std::int64_t width, std::int64_t height) const override {
    tilvane::setMinSize(width, height);
  }
  void focus(std::int64_t width, std::int64_t height) const override {
    tilvane::focus(width, height);
  }
};

constinit const Window window;

}  // namespace
}  // namespace tilvane::desktop

extern "C" __attribute__((visibility("default"))) const tilvane::desktop::DesktopModule*
tilvaneDesktopModule(const tilvane::desktop::HostTable* host) {
  using namespace tilvane::desktop;
  if (!setHost(host)) return nullptr;
  static std::once_flag initialised;
  std::call_once(initialised, [] { initModule(); });
  return &window;
}
