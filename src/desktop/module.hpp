// The door between libtilvane.so and the desktop module (libtilvane-desktop.so),
// which the library loads the first time a window is wanted. Free of GTK, so
// that the library can include it without seeing the window.
//
// Each side reaches the other through one thing only: the library hands the
// module a HostTable (the core it must not hold a second copy of), and the
// module's one exported function answers with its DesktopRoom (desktop.hpp),
// which the library owns from then on. Both are plain C++ types of this
// build, so a module is only taken when it says it was built against the
// same table version and library version.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "core/callQueue.hpp"
#include "core/logging.hpp"
#include "desktop/desktop.hpp"
#include "tilvane/tilvane.hpp"

namespace tilvane {

struct RuntimeVars;
class WindowHost;

namespace desktop {

// Raised whenever a member is added, removed or changes its type.
inline constexpr std::uint32_t hostTableVersion = 4;

// The core functions the desktop room calls that libtilvane.so does not
// export (the public API it does export is linked as any program links it).
struct HostTable {
  std::uint32_t version = hostTableVersion;
  std::uint32_t size = sizeof(HostTable);
  const char* libraryVersion = nullptr;  // tilvane's version, "major.minor.patch"

  // The run-time record of the process; the module keeps a handle to it.
  const std::shared_ptr<RuntimeVars>* runtime = nullptr;
  // The core as the window module is meant to use it (core/windowHost.hpp).
  WindowHost* host = nullptr;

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

}  // namespace desktop
}  // namespace tilvane

// The module's only exported symbol. Returns false, keeping nothing, when
// `host` is of another version or the room was handed out before; otherwise
// initialises the window module and stores its desktop room in `room`. The
// library never unloads the module: GTK and WebKitGTK cannot be unloaded.
#define TILVANE_DESKTOP_ENTRY "tilvaneDesktopModule"
extern "C" {
using TilvaneDesktopEntry = bool (*)(const tilvane::desktop::HostTable* host,
                                     std::shared_ptr<tilvane::desktop::DesktopRoom>* room);
}
