// A build without the desktop renderer: there is never a window, so every
// window operation behaves as it does without one.
#include "core/logging.hpp"
#include "desktop/desktop.hpp"
#include "tilvane/tilvane.hpp"

namespace tilvane {

namespace desktop {
namespace {

// Stands in for the window in two forms: the room object from newDesktopRoom and the free
// functions in namespace tilvane. Neither keeps state, so calls may come in any order; setters
// drop their arguments and dialogs return an empty string at once.
class NoWindow final : public DesktopRoom {
 public:
  bool uiAvailable() override { return false; }
  bool runDesktop(const std::string&, const std::string&, std::int64_t, std::int64_t, bool, bool,
                  bool) override {
    return false;
  }
  // Returns at once instead of running an event loop, so callers cannot count on it to block.
  void runWebview() override { TILVANE_LOG(Debug, "stopping ..."); }
  void waitForThreads() override {}
  void callFrontendJsEscapedWebview(const std::string&, const std::string&) override {}
  std::string selectFolderDialog(const std::string&) override { return {}; }
  std::string selectFileDialog(const std::string&) override { return {}; }
  void setIcon(const std::string&) override {}
  // The qualifier is needed: a bare stopDesktop() would find this member and recurse without end.
  void stopDesktop() override { tilvane::stopDesktop(); }
  void setBorderless(bool) override {}
  void setFullscreen(bool) override {}
  void setColor(std::uint8_t, std::uint8_t, std::uint8_t, std::uint8_t) override {}
  void setMaxSize(std::int64_t, std::int64_t) override {}
  void setMinSize(std::int64_t, std::int64_t) override {}
  void focus(std::int64_t, std::int64_t) override {}
};

}  // namespace

std::shared_ptr<DesktopRoom> newDesktopRoom(RuntimeVars&) { return std::make_shared<NoWindow>(); }
}  // namespace desktop

std::string selectFolderDialog(const std::string&) { return {}; }
std::string selectFileDialog(const std::string&) { return {}; }
void setIcon(const std::string&) {}
void stopDesktop() { TILVANE_LOG(Debug, "stopping ..."); }
void setBorderless(bool) {}
void setFullscreen(bool) {}
void setColor(std::uint8_t, std::uint8_t, std::uint8_t, std::uint8_t) {}
// No range check: 3000000000, which newWebView refuses as a width with std::out_of_range, is
// silently ignored here.
void setMaxSize(std::int64_t, std::int64_t) {}
void setMinSize(std::int64_t, std::int64_t) {}
void focus(std::int64_t, std::int64_t) {}

}  // namespace tilvane
