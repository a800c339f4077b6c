// The desktop module's entry point: the one symbol libtilvane-desktop.so
// exports. It hands the library the module's desktop room, which owns the
// window's renderer.
#include <atomic>

#include "core/globals.hpp"
#include "desktop/desktop.hpp"
#include "desktop/module.hpp"
#include "desktop/moduleHost.hpp"

extern "C" __attribute__((visibility("default"))) bool tilvaneDesktopModule(
    const tilvane::desktop::HostTable* host, std::shared_ptr<tilvane::desktop::DesktopRoom>* room) {
  using namespace tilvane::desktop;
  // One room per process: a second would create the window's tables again.
  static std::atomic<bool> handedOut{false};
  if (!room || !setHost(host) || handedOut.exchange(true)) return false;
  *room = newDesktopRoom(*tilvane::tilvaneVars);
  return true;
}
