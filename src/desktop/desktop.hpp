// What the facade needs of the desktop renderer. Deliberately free of GTK.
// Three builds of it: in libtilvane.so the loader (src/desktopLoader.cpp),
// whose room opens the window's module on first use and forwards there; in
// the module and in programs that link the rooms, src/desktop/ itself;
// without TILVANE_DESKTOP, noDesktop.cpp.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace tilvane {
struct RuntimeVars;
}

namespace tilvane::desktop {

// The desktop renderer as the facade drives it: the window and the window
// operations of tilvane.hpp, which the library forwards here.
class DesktopRoom {
 public:
  virtual ~DesktopRoom() = default;

  // Whether a window can be shown from this thread (GTK initialises: a
  // display exists). Always false in a build without the desktop renderer,
  // and when the window's module cannot be loaded.
  virtual bool uiAvailable() = 0;

  // Creates the window (if none exists) showing `url` and binds tilvane.call
  // and tilvane.alert. Returns false, creating nothing, when no window can be
  // created; `run` is not read here.
  virtual bool runDesktop(const std::string& url, const std::string& title, std::int64_t width,
                          std::int64_t height, bool resizable, bool debug, bool run) = 0;

  // Runs the GUI loop until the window is closed or stopped.
  virtual void runWebview() = 0;
  virtual void waitForThreads() = 0;

  // window.ui.callFunction(name, args) in the window, posted to the GUI thread.
  virtual void callFrontendJsEscapedWebview(const std::string& functionName,
                                            const std::string& argsString) = 0;

  virtual std::string selectFolderDialog(const std::string& title) = 0;
  virtual std::string selectFileDialog(const std::string& title) = 0;
  virtual void setIcon(const std::string& icon) = 0;
  virtual void stopDesktop() = 0;
  virtual void setBorderless(bool decorated) = 0;
  virtual void setFullscreen(bool fullScreen) = 0;
  virtual void setColor(std::uint8_t r, std::uint8_t g, std::uint8_t b, std::uint8_t alpha) = 0;
  virtual void setMaxSize(std::int64_t width, std::int64_t height) = 0;
  virtual void setMinSize(std::int64_t width, std::int64_t height) = 0;
  virtual void focus(std::int64_t width, std::int64_t height) = 0;
};

// Creates this build's desktop room for `vars`; the caller owns it and keeps
// it as long as `vars`. The room that holds the window creates the window
// module's tables and its renderer, and publishes the renderer in
// vars.webviewRenderer; the loader's does so only once the module is loaded.
std::shared_ptr<DesktopRoom> newDesktopRoom(RuntimeVars& vars);

// The desktop room's own entry points behind its DesktopRoom (src/desktop/
// only), as described there. initModule creates the window module's tables
// (once, before the first window).
void initModule();
bool uiAvailable();
bool runDesktop(const std::string& url, const std::string& title, std::int64_t width,
                std::int64_t height, bool resizable, bool debug, bool run);
void runWebview();
void waitForThreads();
void callFrontendJsEscapedWebview(const std::string& functionName, const std::string& argsString);

}  // namespace tilvane::desktop
