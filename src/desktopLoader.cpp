// The window, loaded the first time one is wanted. libtilvane.so does not
// link GTK or WebKitGTK: the desktop room is a module of its own,
// libtilvane-desktop.so, beside the library, which this file opens with
// dlopen when the process first asks for a window. A process that only serves
// never maps either (tens of megabytes of resident memory).
//
// Until the module is loaded there is no window, so the window operations
// behave as without one and load nothing.
#include <dlfcn.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <mutex>
#include <string>
#include <utility>

#include "core/globals.hpp"
#include "core/json.hpp"
#include "core/logging.hpp"
#include "desktop/desktop.hpp"
#include "desktop/module.hpp"
#include "tilvane/tilvane.hpp"

namespace tilvane::desktop {
namespace {

std::string moduleFolder() {
  Dl_info info{};
  // This function's own address names the file it was loaded from: the
  // library, wherever it lies (install prefix, build tree, a Python wheel).
  if (!dladdr(reinterpret_cast<void*>(&moduleFolder), &info) || !info.dli_fname) return ".";
  const std::string library = info.dli_fname;
  const auto slash = library.rfind('/');
  return slash == std::string::npos ? "." : library.substr(0, slash);
}

bool isSet(const char* name) {
  const char* value = std::getenv(name);
  return value && *value;
}

// Whether GTK could find a display at all. Without one, the answer is no
// without loading GTK only to be told so. GTK tries X11 (DISPLAY), Wayland
// (a socket handed over in WAYLAND_SOCKET, WAYLAND_DISPLAY, else the socket
// "wayland-0" of XDG_RUNTIME_DIR) and any backend named by GDK_BACKEND.
bool displayConfigured() {
  for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "WAYLAND_SOCKET", "GDK_BACKEND"})
    if (isSet(name)) return true;
  const char* runtimeDir = std::getenv("XDG_RUNTIME_DIR");
  struct stat st {};
  return runtimeDir && *runtimeDir &&
         stat((std::string(runtimeDir) + "/wayland-0").c_str(), &st) == 0;
}

HostTable hostTable(Core& core) {
  HostTable t;
  t.libraryVersion = TILVANE_LIBRARY_VERSION;
  t.runtime = &tilvaneVars;
  t.host = &core.windowHost();
  t.log = &logging::log;
  t.globalLevel = &logging::globalLevel;
  t.parseJson = &parseJson;
  t.jsStringLiteral = &jsStringLiteral;
  t.frontendCallScript = &frontendCallScript;
  t.isBlank = &isBlank;
  t.pageReady = [](CallQueue& calls, CallQueue::Room room) { calls.pageReady(room); };
  t.pageGone = [](CallQueue& calls, CallQueue::Room room) { calls.pageGone(room); };
  return t;
}

// The library's desktop room: it loads the module the first time a window is
// wanted and from then on forwards to the module's room, which it owns.
// Until then there is no window, and each operation does what it does
// without one.
class LoadingRoom final : public DesktopRoom {
 public:
  explicit LoadingRoom(Core& core) : table_(hostTable(core)) {}
  bool uiAvailable() override {
    if (!displayConfigured()) return false;
    DesktopRoom* m = load();
    return m && m->uiAvailable();
  }
  bool runDesktop(const std::string& url, const std::string& title, std::int64_t width,
                  std::int64_t height, bool resizable, bool debug, bool run) override {
    DesktopRoom* m = load();
    return m && m->runDesktop(url, title, width, height, resizable, debug, run);
  }
  void runWebview() override {
    if (DesktopRoom* m = loaded()) return m->runWebview();
    TILVANE_LOG(Debug, "stopping ...");
  }
  void waitForThreads() override {
    if (DesktopRoom* m = loaded()) m->waitForThreads();
  }
  // The call queue hands calls to the window only once the module has said
  // its page is ready, so a module is loaded whenever one arrives here.
  void callFrontendJsEscapedWebview(const std::string& functionName,
                                    const std::string& argsString) override {
    if (DesktopRoom* m = loaded()) m->callFrontendJsEscapedWebview(functionName, argsString);
  }

  std::string selectFolderDialog(const std::string& title) override {
    DesktopRoom* m = loaded();
    return m ? m->selectFolderDialog(title) : std::string();
  }
  std::string selectFileDialog(const std::string& title) override {
    DesktopRoom* m = loaded();
    return m ? m->selectFileDialog(title) : std::string();
  }
  void setIcon(const std::string& icon) override {
    if (DesktopRoom* m = loaded()) m->setIcon(icon);
  }
  void stopDesktop() override {
    if (DesktopRoom* m = loaded()) return m->stopDesktop();
    TILVANE_LOG(Debug, "stopping ...");
  }
  void setBorderless(bool decorated) override {
    if (DesktopRoom* m = loaded()) m->setBorderless(decorated);
  }
  void setFullscreen(bool fullScreen) override {
    if (DesktopRoom* m = loaded()) m->setFullscreen(fullScreen);
  }
  void setColor(std::uint8_t r, std::uint8_t g, std::uint8_t b, std::uint8_t alpha) override {
    if (DesktopRoom* m = loaded()) m->setColor(r, g, b, alpha);
  }
  void setMaxSize(std::int64_t width, std::int64_t height) override {
    if (DesktopRoom* m = loaded()) m->setMaxSize(width, height);
  }
  void setMinSize(std::int64_t width, std::int64_t height) override {
    if (DesktopRoom* m = loaded()) m->setMinSize(width, height);
  }
  void focus(std::int64_t width, std::int64_t height) override {
    if (DesktopRoom* m = loaded()) m->focus(width, height);
  }

 private:
  // The module's room once loaded; nullptr before, and for good when it
  // cannot be.
  DesktopRoom* loaded() const { return module_.load(std::memory_order_acquire); }

  DesktopRoom* load() {
    if (DesktopRoom* m = loaded()) return m;
    std::lock_guard lock(mutex_);
    if (!tried_) {
      tried_ = true;
      room_ = open();
      module_.store(room_.get(), std::memory_order_release);
    }
    return loaded();
  }

  std::shared_ptr<DesktopRoom> open() {
    const std::string path = moduleFolder() + "/" TILVANE_DESKTOP_MODULE_FILE;
    // Local: the module's own symbols never mix with the program's.
    void* handle = dlopen(path.c_str(), RTLD_LAZY | RTLD_LOCAL);
    if (!handle) {
      const char* why = dlerror();
      TILVANE_LOG(Warn, std::string("Cannot load the desktop module: ") + (why ? why : path));
      return nullptr;
    }
    // Never closed: GTK and WebKitGTK cannot be unloaded from a process.
    auto entry = reinterpret_cast<TilvaneDesktopEntry>(dlsym(handle, TILVANE_DESKTOP_ENTRY));
    std::shared_ptr<DesktopRoom> room;
    if (!entry || !entry(&table_, &room) || !room) {
      TILVANE_LOG(Warn,
                  "Cannot use the desktop module " + path +
                      ": it was built for another version of tilvane (" TILVANE_LIBRARY_VERSION
                      " here)");
      return nullptr;
    }
    return room;
  }

  // Kept by the module for as long as it is loaded: as long as this room.
  const HostTable table_;
  std::atomic<DesktopRoom*> module_{nullptr};
  std::mutex mutex_;
  bool tried_ = false;
  std::shared_ptr<DesktopRoom> room_;
};

}  // namespace

std::shared_ptr<DesktopRoom> newDesktopRoom(RuntimeVars& core) { return std::make_shared<LoadingRoom>(core); }

}  // namespace tilvane::desktop

namespace tilvane {

// The window operations of the public API, through the runtime's room.
std::string selectFolderDialog(const std::string& title) {
  return tilvaneVars->desktopRoom->selectFolderDialog(title);
}
std::string selectFileDialog(const std::string& title) {
  return tilvaneVars->desktopRoom->selectFileDialog(title);
}
void setIcon(const std::string& icon) { tilvaneVars->desktopRoom->setIcon(icon); }
void stopDesktop() { tilvaneVars->desktopRoom->stopDesktop(); }
void setBorderless(bool decorated) { tilvaneVars->desktopRoom->setBorderless(decorated); }
void setFullscreen(bool fullScreen) { tilvaneVars->desktopRoom->setFullscreen(fullScreen); }
void setColor(std::uint8_t r, std::uint8_t g, std::uint8_t b, std::uint8_t alpha) {
  tilvaneVars->desktopRoom->setColor(r, g, b, alpha);
}
void setMaxSize(std::int64_t width, std::int64_t height) {
  tilvaneVars->desktopRoom->setMaxSize(width, height);
}
void setMinSize(std::int64_t width, std::int64_t height) {
  tilvaneVars->desktopRoom->setMinSize(width, height);
}
void focus(std::int64_t width, std::int64_t height) { tilvaneVars->desktopRoom->focus(width, height); }

}  // namespace tilvane
