// The desktop room of a build that holds the window itself (the desktop
// module, and programs that link the rooms): it owns the renderer and
// forwards to the window's own functions.
#include "core/globals.hpp"
#include "desktop/desktop.hpp"
#include "desktop/webviewRenderer.hpp"

namespace tilvane::desktop {
namespace {

// Each forward names its namespace: inside the class a bare uiAvailable() or setIcon(icon) would
// find the member itself and recurse without end. The loop functions come from desktop::, the
// dialogs and window operations from tilvane::.
class WindowRoom final : public DesktopRoom {
 public:
  explicit WindowRoom(RuntimeVars& vars) {
    initModule();
    // Publishes the address of a member, so the pointer is good only while this room lives. The
    // member is complete before this body runs, and the release order lets a thread that loads the
    // pointer with acquire see it so, along with what initModule did.
    vars.webviewRenderer.store(&renderer_, std::memory_order_release);
  }

  bool uiAvailable() override { return desktop::uiAvailable(); }
  bool runDesktop(const std::string& url, const std::string& title, std::int64_t width,
                  std::int64_t height, bool resizable, bool debug, bool run) override {
    return desktop::runDesktop(url, title, width, height, resizable, debug, run);
  }
  void runWebview() override { desktop::runWebview(); }
  void waitForThreads() override { desktop::waitForThreads(); }
  void callFrontendJsEscapedWebview(const std::string& functionName,
                                    const std::string& argsString) override {
    desktop::callFrontendJsEscapedWebview(functionName, argsString);
  }

  std::string selectFolderDialog(const std::string& title) override {
    return tilvane::selectFolderDialog(title);
  }
  std::string selectFileDialog(const std::string& title) override {
    return tilvane::selectFileDialog(title);
  }
  void setIcon(const std::string& icon) override { tilvane::setIcon(icon); }
  void stopDesktop() override { tilvane::stopDesktop(); }
  void setBorderless(bool decorated) override { tilvane::setBorderless(decorated); }
  void setFullscreen(bool fullScreen) override { tilvane::setFullscreen(fullScreen); }
  void setColor(std::uint8_t r, std::uint8_t g, std::uint8_t b, std::uint8_t alpha) override {
    tilvane::setColor(r, g, b, alpha);
  }
  void setMaxSize(std::int64_t width, std::int64_t height) override {
    tilvane::setMaxSize(width, height);
  }
  void setMinSize(std::int64_t width, std::int64_t height) override {
    tilvane::setMinSize(width, height);
  }
  void focus(std::int64_t width, std::int64_t height) override { tilvane::focus(width, height); }

 private:
  WebviewRenderer renderer_;
};

}  // namespace

// desktopLoader.cpp defines the same function, so a binary links one of the two. make_shared
// builds the room in its final place, so the renderer address stored by the constructor holds
// while the room has an owner.
std::shared_ptr<DesktopRoom> newDesktopRoom(RuntimeVars& vars) {
  return std::make_shared<WindowRoom>(vars);
}

}  // namespace tilvane::desktop
