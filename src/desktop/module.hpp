// The door between libtilvane.so and the desktop module (libtilvane-desktop.so),
// which the library loads the first time a window is wanted. Free of GTK, so
// that the library can include it without seeing the window.
//
// Each side reaches the other through one thing only: the library hands the
// module a HostTable (the core it must not hold a second copy of), and the
// module's one exported function answers with a DesktopModule. Both are plain
// C++ types of this build, so a module is only taken when it says it was built
// against the same table version and library version.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "core/callQueue.hpp"
#include "core/logging.hpp"
#include "tilvane/tilvane.hpp"

namespace tilvane {

struct RuntimeVars;

namespace desktop {

// Raised whenever a member is added, removed or changes its type.
inline constexpr std::uint32_t hostTableVersion = 2;

// The core functions the desktop room calls that libtilvane.so does not
// export (the public API it does export is linked as any program links it).
struct HostTable {
  std::uint32_t version = hostTableVersion;
  std::uint32_t size = sizeof(HostTable);
  const char* libraryVersion = nullptr;  // tilvane's version, "major.minor.patch"

  // The run-time record of the process; the module keeps a handle to it.
  const std::shared_ptr<RuntimeVars>* runtime = nullptr;

  void (*log)(logging::Level level, std::string_view message) = nullptr;
  int (*globalLevel)() = nullptr;
  Json (*parseJson)(std::string_view text, std::size_t nestedIn) = nullptr;
  std::string (*jsStringLiteral)(std::string_view text) = nullptr;
  std::string (*frontendCallScript)(std::string_view functionName,
                                    std::string_view argsList) = nullptr;
  bool (*isBlank)(std::string_view text) = nullptr;
  // The window says when its page can take calls and when it is gone.
  void (*pageReady)(CallQueue& calls, CallQueue::Room room) = nullptr;
  void (*pageGone)(CallQueue& calls, CallQueue::Room room) = nullptr;
};

// What the library asks of the window. Mirrors desktop.hpp and the window
// operations of tilvane.hpp, which the library forwards here.
class DesktopModule {
 public:
  virtual bool uiAvailable() const = 0;
  virtual bool runDesktop(const std::string& url, const std::string& title, std::int64_t width,
                          std::int64_t height, bool resizable, bool debug, bool run) const = 0;
  virtual void runWebview() const = 0;
  virtual void waitForThreads() const = 0;
  virtual void callFrontendJsEscapedWebview(const std::string& functionName,
                                            const std::string& argsString) const = 0;

  virtual std::string selectFolderDialog(const std::string& title) const = 0;
  virtual std::string selectFileDialog(const std::string& title) const = 0;
  virtual void setIcon(const std::string& icon) const = 0;
  virtual void stopDesktop() const = 0;
  virtual void setBorderless(bool decorated) const = 0;
  virtual void setFullscreen(bool fullScreen) const = 0;
  virtual void setColor(std::uint8_t r, std::uint8_t g, std::uint8_t b,
                        std::uint8_t alpha) const = 0;
  virtual void setMaxSize(std::int64_t width, std::int64_t height) const = 0;
  virtual void setMinSize(std::int64_t width, std::int64_t height) const = 0;
  virtual void focus(std::int64_t width, std::int64_t height) const = 0;

 protected:
  ~DesktopModule() = default;
};

}  // namespace desktop
}  // namespace tilvane

// The module's only exported symbol. Returns nullptr, keeping nothing, when
// `host` is of another version; otherwise initialises the window module once
// and returns the interface, which lives until the process ends.
#define TILVANE_DESKTOP_ENTRY "tilvaneDesktopModule"
extern "C" {
using TilvaneDesktopEntry =
    const tilvane::desktop::DesktopModule* (*)(const tilvane::desktop::HostTable* host);
}
