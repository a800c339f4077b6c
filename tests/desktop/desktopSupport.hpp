// Helpers for tests that drive a real WebKitGTK window: a private Xvfb for
// the test process, bounded waits that iterate the GLib main context, and
// reading values out of the page.
#pragma once

#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "desktop/webview.hpp"
#include "tilvane/tilvane.hpp"

namespace tilvane::test {

using namespace std::chrono_literals;

// Starts an Xvfb of its own (display number chosen by the server) before the
// first test; it ends with the process. Parallel test processes thus never
// share or race for a display.
class XvfbEnvironment : public ::testing::Environment {
 public:
  void SetUp() override;
};

// Iterates the default main context until `done` holds or `limit` passes.
bool waitUntil(const std::function<bool()>& done, std::chrono::milliseconds limit = 15s);

// Evaluates `js` in the page and returns its value as text (JSON text for
// objects when the script stringifies). Fails the test on time-out or error.
std::string pageValue(WebKitWebView* view, const std::string& js);
Json pageJson(WebKitWebView* view, const std::string& js);

// Waits until the page has loaded and defines the function `path` (for
// example "tilvane.call").
bool waitForPageFunction(WebKitWebView* view, const std::string& path);

// The absolute path of a fixture page under tests/desktop/fixtures.
std::string fixturePath(const std::string& name);

// Toplevel windows of this process that are message or file dialogs.
std::vector<GtkWidget*> openDialogs();

// Asks for a size and returns the size the window has once the X server has
// answered: the asked-for one, or what the window's limits made of it.
std::pair<int, int> sizeAfterResize(GtkWindow* window, int width, int height);

// Runs `fn` from the main loop after `delay` (once).
void after(std::chrono::milliseconds delay, std::function<void()> fn);

// A dialog answered by the test: polls for an open message or file dialog,
// hands it to `inspect`, then answers it with `response`. Gives up (and fails
// the test) when none shows within 15 s.
struct DialogAnswer {
  bool answered = false;
};
std::shared_ptr<DialogAnswer> answerDialog(std::function<void(GtkWidget*)> inspect, int response);

// While it lives, a dialog still open after 20 s is cancelled and fails the
// test, so that input that never arrived cannot hang the test.
class DialogWatchdog {
 public:
  DialogWatchdog();
  ~DialogWatchdog();
  DialogWatchdog(const DialogWatchdog&) = delete;
  DialogWatchdog& operator=(const DialogWatchdog&) = delete;

 private:
  guint source_;
};

// Runs xdotool (bounded by a time-out) with `arguments`, without waiting.
void xdotoolAsync(const std::vector<std::string>& arguments);

// Serves `body` as text/html for every path on 127.0.0.1 (ephemeral port),
// from the main loop: pages of another origin for the window to meet.
class LocalPageServer {
 public:
  explicit LocalPageServer(std::string body);
  ~LocalPageServer();
  LocalPageServer(const LocalPageServer&) = delete;
  LocalPageServer& operator=(const LocalPageServer&) = delete;
  // "http://127.0.0.1:PORT"
  std::string origin() const;
  // Paths requested so far.
  const std::vector<std::string>& requested() const { return requested_; }

 private:
  static gboolean incoming(GSocketService*, GSocketConnection*, GObject*, gpointer self);
  GSocketService* service_;
  std::string body_;
  guint16 port_ = 0;
  std::vector<std::string> requested_;
};

// Sends SIGKILL to every WebKit web process below this process; returns how
// many there were.
int killWebProcesses();

// While it lives, URIs the window hands to the desktop are recorded here
// instead of starting a browser.
class OpenedUris {
 public:
  OpenedUris();
  ~OpenedUris();
  OpenedUris(const OpenedUris&) = delete;
  OpenedUris& operator=(const OpenedUris&) = delete;
  std::vector<std::string> take();

 private:
  std::shared_ptr<std::vector<std::string>> uris_;
};

// A window of the window module on the default page, let go of after the
// test; the test then also proves the record is freed.
class WindowTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;
  WebKitWebView* view() const { return w->web_view; }
  Webview w = nullptr;
};

// Standard output written while it lives (only one may live at a time).
class StdoutCapture {
 public:
  StdoutCapture() { ::testing::internal::CaptureStdout(); }
  ~StdoutCapture() {
    if (!taken_) ::testing::internal::GetCapturedStdout();
  }
  std::vector<std::string> lines();

 private:
  bool taken_ = false;
};

}  // namespace tilvane::test
