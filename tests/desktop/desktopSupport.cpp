/*
 * Gives the desktop tests a private X display, bounded waits and ways to look into and steer a
 * real window. The waits rest on waitUntil, which runs the default main context on the calling
 * thread until a condition holds; page evaluation, resizing and window teardown go through it. The
 * dialog helpers work the other way round: they leave a timer on the main loop and return, so they
 * must be set up before the call that shows the dialog. The display environment has to be in place
 * before GTK connects, and callbacks handed to GLib own their data on the heap until it is
 * released.
 */
#include "desktopSupport.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>

#include "desktop/navigation.hpp"

namespace tilvane::test {

namespace {

// Reads the display number that Xvfb writes to -displayfd once it is ready.
std::string readDisplayNumber(int fd) {
  // Collects digits up to the newline. An empty result means that 20 s passed or that the pipe
  // ended before a whole line came.
  std::string number;
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    // The wait is cut into slices of 200 ms so that the deadline is checked again; an interrupted
    // poll is simply retried.
    if (::poll(&p, 1, 200) <= 0) continue;
    char c;
    if (::read(fd, &c, 1) != 1) break;
    if (c == '\n') return number;
    number += c;
  }
  return {};
}

// Does no work of its own: being dispatched is enough to make a blocking iteration of the main
// context return.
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
    // The server gets the number of the pipe's write end as text. A descriptor from pipe() stays
    // open across exec, so Xvfb can write to it.
    const std::string fd = std::to_string(fds[1]);
    ::execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", "1280x1024x24",
             "-nolisten", "tcp", "-noreset", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(fds[1]);
  // The parent's copy of the write end is closed by now, so a child that exits early gives
  // end-of-file here at once instead of a wait of 20 s.
  const std::string display = readDisplayNumber(fds[0]);
  ::close(fds[0]);
  // A fatal failure in an environment's SetUp keeps the tests from running, so none of them meets
  // a missing display.
  ASSERT_FALSE(display.empty()) << "Xvfb did not start";
  ::setenv("DISPLAY", (":" + display).c_str(), 1);
  ::unsetenv("WAYLAND_DISPLAY");
  // No session bus here: keep GTK's settings in memory and leave out the
  // accessibility bridge.
  ::setenv("GSETTINGS_BACKEND", "memory", 1);
  ::setenv("NO_AT_BRIDGE", "1", 1);
  // No test may start the user's browser.
  webview::setExternalOpener([](GtkWindow*, const std::string&) {});
}

bool waitUntil(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  // A periodic source keeps the blocking iteration from sleeping past the deadline.
  const guint tick = g_timeout_add(20, wake, nullptr);
  // Checked once before the loop, so a condition that already holds returns true without
  // dispatching any events.
  bool ok = done();
  while (!ok && std::chrono::steady_clock::now() < deadline) {
    // May block, but no longer than about 20 ms plus the callbacks it runs, because the tick wakes
    // it. Whatever is pending is dispatched here, including other timers of the test.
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

// Stores either the value or the error text and sets finished last. The finish call passes
// ownership of the value and of the error, so both are released here.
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
  // The callback gets a heap-allocated share of its own and deletes it when it runs. A plain
  // pointer to the result would dangle if the evaluation completed after a time-out.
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
  // A script error fails the test but does not stop it: the caller goes on with an empty string.
  if (!e->error.empty()) ADD_FAILURE() << "page evaluation failed: " << e->error << " in " << js;
  return e->value;
}

Json pageJson(WebKitWebView* view, const std::string& js) {
  // The script is placed inside a call, so it must be a single expression without a closing
  // semicolon. It must not yield undefined either, whose text the parser rejects; callers add "||
  // null" for that.
  const std::string text = pageValue(view, "JSON.stringify(" + js + ")");
  return text.empty() ? Json() : Json::parse(text);
}

bool waitForPageFunction(WebKitWebView* view, const std::string& path) {
  // Stubs exist from the start of a document, before the page's own scripts
  // have run: wait for those too.
  const std::string probe = "(function(){try{return document.readyState === 'complete' ? typeof " + path +
                            " : 'loading';}catch(e){return 'none';}})()";
  // Waits are nested here: a probe runs the main loop itself, with a limit of its own. A probe
  // that never completes therefore also records a failure from pageValue.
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
  // Frees the list alone. The windows are not referenced, so the returned pointers hold only until
  // a dialog is destroyed.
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
    // The second test covers a request for the current size: a window of 480x360 asked for 480x360
    // is done at once. If the limits keep the size unchanged at another value, the full 2 s pass
    // and the old size is returned.
    return std::pair{w, h} != before || (w == width && h == height);
  }, 2s);
  return {w, h};
}

void after(std::chrono::milliseconds delay, std::function<void()> fn) {
  // The source owns this copy and frees it through its destroy notification, which also runs if
  // the source is removed before it fires.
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
  // Tells the destructor that the capture has ended, so that it does not collect it again. Call
  // this once per capture. Output "a\nb\n" gives two lines, with no empty one at the end.
  taken_ = true;
  std::istringstream in(::testing::internal::GetCapturedStdout());
  std::vector<std::string> out;
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

}  // namespace tilvane::test

namespace tilvane::test {

// Returns at once and does its work from a 50 ms timer, so call it before the blocking call that
// opens the dialog. Whatever inspect captures by reference must live until the timer has finished.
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
          // The counter drops before the test, so the 300th empty look is the one that gives up.
          if (--p->triesLeft > 0) return G_SOURCE_CONTINUE;
          ADD_FAILURE() << "no dialog showed";
          return G_SOURCE_REMOVE;
        }
        // Inspection comes before the response, which may close and destroy the dialog. Just the
        // first open dialog is handled.
        p->inspect(dialogs.front());
        gtk_dialog_response(GTK_DIALOG(dialogs.front()), p->response);
        p->state->answered = true;
        return G_SOURCE_REMOVE;
      },
      poll, [](gpointer d) { delete static_cast<Poll*>(d); });
  return state;
}

// The timer runs every 20 s from construction, not from the opening of a dialog: one opened at
// second 15 is cancelled about 5 s later.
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
  // These pointers lead into the strings of command, which must not change or go away until the
  // spawn call has returned.
  for (auto& a : command) argv.push_back(a.data());
  argv.push_back(nullptr);
  GError* error = nullptr;
  // Only a failure to start the command is reported; its exit status is not looked at, and
  // "timeout" ends it after 20 s.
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
  // TearDown also runs after a failed SetUp, when there is no window to release.
  if (!w) return;
  webview::release(w);
  // The count covers the whole process, so another window left over by the test fails here too.
  EXPECT_TRUE(waitUntil([] { return webview::liveCount() == 0; })) << "window record not freed";
}

}  // namespace tilvane::test

namespace tilvane::test {

LocalPageServer::LocalPageServer(std::string body) : service_(g_socket_service_new()), body_(std::move(body)) {
  GError* error = nullptr;
  GInetAddress* loopback = g_inet_address_new_loopback(G_SOCKET_FAMILY_IPV4);
  // Port 0 lets the system pick a free one; the address actually bound is read back for origin().
  GSocketAddress* address = g_inet_socket_address_new(loopback, 0);
  GSocketAddress* bound = nullptr;
  if (!g_socket_listener_add_address(G_SOCKET_LISTENER(service_), address, G_SOCKET_TYPE_STREAM,
                                     G_SOCKET_PROTOCOL_TCP, nullptr, &bound, &error)) {
    ADD_FAILURE() << "cannot listen: " << error->message;
    g_error_free(error);
  } else {
    port_ = g_inet_socket_address_get_port(G_INET_SOCKET_ADDRESS(bound));
    g_object_unref(bound);
  }
  g_object_unref(address);
  g_object_unref(loopback);
  g_signal_connect(service_, "incoming", G_CALLBACK(incoming), this);
  g_socket_service_start(service_);
}

LocalPageServer::~LocalPageServer() {
  g_socket_service_stop(service_);
  g_socket_listener_close(G_SOCKET_LISTENER(service_));
  // The handler holds a raw pointer to this object, so it is disconnected before the object goes,
  // whoever else may still hold the service.
  g_signal_handlers_disconnect_by_data(service_, this);
  g_object_unref(service_);
}

std::string LocalPageServer::origin() const { return "http://127.0.0.1:" + std::to_string(port_); }

// One request per connection, read whole before the answer (bounded by the
// socket's time-out).
gboolean LocalPageServer::incoming(GSocketService*, GSocketConnection* connection, GObject*, gpointer data) {
  auto* self = static_cast<LocalPageServer*>(data);
  GSocket* socket = g_socket_connection_get_socket(connection);
  g_socket_set_timeout(socket, 5);
  std::string request;
  char buffer[4096];
  // The blank line after the headers ends the read; a request body is not waited for. The read
  // blocks the main loop, which is why the socket has a time-out.
  while (request.find("\r\n\r\n") == std::string::npos) {
    const gssize n = g_socket_receive(socket, buffer, sizeof buffer, nullptr, nullptr);
    if (n <= 0) break;
    request.append(buffer, static_cast<std::size_t>(n));
  }
  // For "GET /a HTTP/1.1" the first space is at 3, so start is 4; the next is at 6, which leaves
  // "/a". If nothing was read, npos + 1 wraps to 0 and an empty path is recorded.
  const auto start = request.find(' ') + 1;
  self->requested_.push_back(request.substr(start, request.find(' ', start) - start));
  const std::string reply = "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: " +
                            std::to_string(self->body_.size()) + "\r\nConnection: close\r\n\r\n" + self->body_;
  g_output_stream_write_all(g_io_stream_get_output_stream(G_IO_STREAM(connection)), reply.data(), reply.size(),
                            nullptr, nullptr, nullptr);
  g_io_stream_close(G_IO_STREAM(connection), nullptr, nullptr);
  return TRUE;
}

int killWebProcesses() {
  // Parent of every process, to find the descendants (the sandbox puts
  // bubblewrap between us and the web process).
  std::map<pid_t, pid_t> parents;
  std::map<pid_t, std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string pid = entry.path().filename();
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    std::getline(stat, line);
    // A process name may itself hold spaces and brackets, so it runs from the first "(" to the
    // last ")". In "42 (a b) S 7" the rest starts two characters after the bracket and gives state
    // S and parent 7. A process that ended meanwhile gives no line and is skipped.
    const auto open = line.find('('), close = line.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 2));
    char state;
    pid_t ppid = 0;
    rest >> state >> ppid;
    parents[std::stoi(pid)] = ppid;
    names[std::stoi(pid)] = line.substr(open + 1, close - open - 1);
  }
  const pid_t self = ::getpid();
  int killed = 0;
  for (const auto& [pid, name] : names) {
    // The kernel cuts process names to 15 characters, hence the missing last letter.
    if (name.rfind("WebKitWebProces", 0) != 0) continue;
    // Climbs from parent to parent until it meets this process. An unknown parent is looked up as
    // 0, which ends the climb, so web processes of other programs are left alone.
    for (pid_t up = parents[pid]; up > 1; up = parents[up])
      if (up == self) {
        killed += ::kill(pid, SIGKILL) == 0;
        break;
      }
  }
  return killed;
}

OpenedUris::OpenedUris() : uris_(std::make_shared<std::vector<std::string>>()) {
  // The opener shares the list instead of pointing to this object, so it stays valid however long
  // it is kept.
  webview::setExternalOpener([uris = uris_](GtkWindow*, const std::string& uri) { uris->push_back(uri); });
}

OpenedUris::~OpenedUris() {
  // Never the real browser under test.
  webview::setExternalOpener([](GtkWindow*, const std::string&) {});
}

// Empties the list in place, so the opener goes on writing to it and the next call returns just
// what came later.
std::vector<std::string> OpenedUris::take() { return std::exchange(*uris_, {}); }

}  // namespace tilvane::test
