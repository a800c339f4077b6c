#include "desktopSupport.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <sstream>

namespace tilvane::test {

namespace {

// Reads the display number that Xvfb writes to -displayfd once it is ready.
std::string readDisplayNumber(int fd) {
  std::string number;
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 200) <= 0) continue;
    char c;
    if (::read(fd, &c, 1) != 1) break;
    if (c == '\n') return number;
    number += c;
  }
  return {};
}

gboolean wake(gpointer) { return G_SOURCE_CONTINUE; }

}  // namespace

void XvfbEnvironment::SetUp() {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // The server ends with the test process (also when a test crashes), after
    // GTK's connection to it has closed, and it holds none of the test's output.
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    ::close(fds[0]);
    const int devNull = ::open("/dev/null", O_RDWR);
    ::dup2(devNull, 0);
    ::dup2(devNull, 1);
    ::dup2(devNull, 2);
    const std::string fd = std::to_string(fds[1]);
    ::execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", "1280x1024x24",
             "-nolisten", "tcp", "-noreset", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(fds[1]);
  const std::string display = readDisplayNumber(fds[0]);
  ::close(fds[0]);
  ASSERT_FALSE(display.empty()) << "Xvfb did not start";
  ::setenv("DISPLAY", (":" + display).c_str(), 1);
  ::unsetenv("WAYLAND_DISPLAY");
  // No session bus here: keep GTK's settings in memory and leave out the
  // accessibility bridge.
  ::setenv("GSETTINGS_BACKEND", "memory", 1);
  ::setenv("NO_AT_BRIDGE", "1", 1);
}

bool waitUntil(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  // A periodic source keeps the blocking iteration from sleeping past the deadline.
  const guint tick = g_timeout_add(20, wake, nullptr);
  bool ok = done();
  while (!ok && std::chrono::steady_clock::now() < deadline) {
    g_main_context_iteration(nullptr, TRUE);
    ok = done();
  }
  g_source_remove(tick);
  return ok;
}

namespace {

struct Evaluation {
  bool finished = false;
  std::string value;
  std::string error;
};

void evaluated(GObject* view, GAsyncResult* result, gpointer data) {
  auto* e = static_cast<Evaluation*>(data);
  GError* error = nullptr;
  if (JSCValue* v = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(view), result, &error)) {
    char* text = jsc_value_to_string(v);
    e->value = text;
    g_free(text);
    g_object_unref(v);
  }
  if (error) {
    e->error = error->message;
    g_error_free(error);
  }
  e->finished = true;
}

}  // namespace

std::string pageValue(WebKitWebView* view, const std::string& js) {
  // Shared: a timed-out evaluation may still complete after we return.
  auto e = std::make_shared<Evaluation>();
  auto* keep = new std::shared_ptr<Evaluation>(e);
  webkit_web_view_evaluate_javascript(
      view, js.c_str(), -1, nullptr, nullptr, nullptr,
      [](GObject* v, GAsyncResult* r, gpointer d) {
        auto* holder = static_cast<std::shared_ptr<Evaluation>*>(d);
        evaluated(v, r, holder->get());
        delete holder;
      },
      keep);
  if (!waitUntil([&] { return e->finished; })) {
    ADD_FAILURE() << "page evaluation timed out: " << js;
    return {};
  }
  if (!e->error.empty()) ADD_FAILURE() << "page evaluation failed: " << e->error << " in " << js;
  return e->value;
}

Json pageJson(WebKitWebView* view, const std::string& js) {
  const std::string text = pageValue(view, "JSON.stringify(" + js + ")");
  return text.empty() ? Json() : Json::parse(text);
}

bool waitForPageFunction(WebKitWebView* view, const std::string& path) {
  const std::string probe = "(function(){try{return typeof " + path + ";}catch(e){return 'none';}})()";
  return waitUntil([&] { return pageValue(view, probe) == "function"; });
}

std::string fixturePath(const std::string& name) {
  return std::string(TILVANE_DESKTOP_FIXTURES) + "/" + name;
}

std::vector<GtkWidget*> openDialogs() {
  std::vector<GtkWidget*> dialogs;
  GList* all = gtk_window_list_toplevels();
  for (GList* l = all; l; l = l->next) {
    auto* widget = GTK_WIDGET(l->data);
    if ((GTK_IS_MESSAGE_DIALOG(widget) || GTK_IS_FILE_CHOOSER_DIALOG(widget)) &&
        gtk_widget_get_visible(widget))
      dialogs.push_back(widget);
  }
  g_list_free(all);
  return dialogs;
}

std::pair<int, int> sizeAfterResize(GtkWindow* window, int width, int height) {
  int w = 0, h = 0;
  gtk_window_get_size(window, &w, &h);
  const std::pair before{w, h};
  gtk_window_resize(window, width, height);
  gdk_display_sync(gdk_display_get_default());
  // Done once the window has changed size, or has the asked-for one.
  waitUntil([&] {
    gtk_window_get_size(window, &w, &h);
    return std::pair{w, h} != before || (w == width && h == height);
  }, 2s);
  return {w, h};
}

void after(std::chrono::milliseconds delay, std::function<void()> fn) {
  auto* call = new std::function<void()>(std::move(fn));
  g_timeout_add_full(
      G_PRIORITY_DEFAULT, static_cast<guint>(delay.count()),
      [](gpointer d) -> gboolean {
        (*static_cast<std::function<void()>*>(d))();
        return G_SOURCE_REMOVE;
      },
      call, [](gpointer d) { delete static_cast<std::function<void()>*>(d); });
}

std::vector<std::string> StdoutCapture::lines() {
  taken_ = true;
  std::istringstream in(::testing::internal::GetCapturedStdout());
  std::vector<std::string> out;
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

}  // namespace tilvane::test

namespace tilvane::test {

std::shared_ptr<DialogAnswer> answerDialog(std::function<void(GtkWidget*)> inspect, int response) {
  auto state = std::make_shared<DialogAnswer>();
  struct Poll {
    std::shared_ptr<DialogAnswer> state;
    std::function<void(GtkWidget*)> inspect;
    int response;
    int triesLeft = 300;  // 15 s at 50 ms
  };
  auto* poll = new Poll{state, std::move(inspect), response};
  g_timeout_add_full(
      G_PRIORITY_DEFAULT, 50,
      [](gpointer d) -> gboolean {
        auto* p = static_cast<Poll*>(d);
        const auto dialogs = openDialogs();
        if (dialogs.empty()) {
          if (--p->triesLeft > 0) return G_SOURCE_CONTINUE;
          ADD_FAILURE() << "no dialog showed";
          return G_SOURCE_REMOVE;
        }
        p->inspect(dialogs.front());
        gtk_dialog_response(GTK_DIALOG(dialogs.front()), p->response);
        p->state->answered = true;
        return G_SOURCE_REMOVE;
      },
      poll, [](gpointer d) { delete static_cast<Poll*>(d); });
  return state;
}

DialogWatchdog::DialogWatchdog()
    : source_(g_timeout_add_seconds(20, [](gpointer) -> gboolean {
        for (GtkWidget* d : openDialogs()) {
          ADD_FAILURE() << "dialog still open: " << gtk_window_get_title(GTK_WINDOW(d));
          gtk_dialog_response(GTK_DIALOG(d), GTK_RESPONSE_CANCEL);
        }
        return G_SOURCE_CONTINUE;
      }, nullptr)) {}

DialogWatchdog::~DialogWatchdog() { g_source_remove(source_); }

void xdotoolAsync(const std::vector<std::string>& arguments) {
  std::vector<std::string> command{"timeout", "20", "xdotool"};
  command.insert(command.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  for (auto& a : command) argv.push_back(a.data());
  argv.push_back(nullptr);
  GError* error = nullptr;
  if (!g_spawn_async(nullptr, argv.data(), nullptr, G_SPAWN_SEARCH_PATH, nullptr, nullptr, nullptr,
                     &error)) {
    ADD_FAILURE() << "cannot run xdotool: " << error->message;
    g_error_free(error);
  }
}

void WindowTest::SetUp() {
  w = webview::newWebView("window test", "", 480, 360, true, false);
  ASSERT_NE(w, nullptr);
}

void WindowTest::TearDown() {
  if (!w) return;
  webview::release(w);
  EXPECT_TRUE(waitUntil([] { return webview::liveCount() == 0; })) << "window record not freed";
}

}  // namespace tilvane::test
