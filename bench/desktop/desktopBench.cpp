// Desktop benchmarks in a real window (run under xvfb-run):
//   bench_desktop roundtrip [calls] [runs] [modes...]
//                                            per-call round trip, against the floor
//   bench_desktop startup [runs]             start to first load, and resident memory
//   bench_desktop push [calls] [runs]        calls into the page, against as many bare
//                                            evaluations, with the round trip beside them
// Every figure is measured in child processes that alternate with the
// comparison's children, one web view per process: two views in one process
// slow each other down after every switch.
#include <glib.h>
#include <gtk/gtk.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/logging.hpp"
#include "core/paths.hpp"
#include "desktop/webviewRenderer.hpp"
#include "tilvane/tilvane.hpp"

namespace {

using Clock = std::chrono::steady_clock;

gboolean wake(gpointer) { return G_SOURCE_CONTINUE; }

// Iterates the main context until `done` holds or `limit` passes.
template <typename Done>
bool iterateUntil(Done done, std::chrono::milliseconds limit = std::chrono::seconds(60)) {
  const auto deadline = Clock::now() + limit;
  const guint tick = g_timeout_add(20, wake, nullptr);
  while (!done() && Clock::now() < deadline) g_main_context_iteration(nullptr, TRUE);
  g_source_remove(tick);
  return done();
}

void evaluate(WebKitWebView* view, const std::string& js) {
  webkit_web_view_evaluate_javascript(view, js.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
                                      nullptr);
}

std::string benchPage(const char* name) { return std::string(TILVANE_BENCH_PAGES) + "/" + name; }
std::string demoPage() { return tilvane::paths::executableDir() + "/web2/index.html"; }

// ---- the floor: a bare WebKit view, no library ---------------------------

double floorRoundMs = -1;

void floorMessage(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer view) {
  char* text = jsc_value_to_string(webkit_javascript_result_get_js_value(result));
  if (std::strncmp(text, "done:", 5) == 0)
    floorRoundMs = std::atof(text + 5);
  else
    evaluate(WEBKIT_WEB_VIEW(view), "floorReply('\\'abc\\' modified by back-end')");
  g_free(text);
}

// Between floor and library: the page and its messages are tilvane's (the
// invoke message around the request, one reply script per request number),
// but the native side answers at once, without decoding, dispatch or waiting.
int protocolReplies = 0;
bool constantBody = false;  // reply through call_async_javascript_function
bool asErrorText = false;   // reply as the message's error message

void protocolMessage(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer view) {
  char* text = jsc_value_to_string(webkit_javascript_result_get_js_value(result));
  const std::string invoke = text;
  g_free(text);
  if (invoke.find("benchDone") != std::string::npos) {
    const auto request = tilvane::Json::parse(
        tilvane::Json::parse(tilvane::Json::parse(invoke).at("args").get<std::string>()).get<std::string>());
    floorRoundMs = std::atof(request.at("data").at(0).get<std::string>().c_str());
    protocolReplies = 0;
    return;
  }
  if (constantBody) {
    // The same call, with the values as arguments of one constant body.
    GVariantDict args;
    g_variant_dict_init(&args, nullptr);
    g_variant_dict_insert(&args, "id", "x", static_cast<gint64>(++protocolReplies));
    g_variant_dict_insert(&args, "text", "s", "'abc' modified by back-end");
    webkit_web_view_call_async_javascript_function(WEBKIT_WEB_VIEW(view), "window.ui.applyResponse(id, text)", -1,
                                                   g_variant_dict_end(&args), nullptr, nullptr, nullptr, nullptr,
                                                   nullptr);
    return;
  }
  evaluate(WEBKIT_WEB_VIEW(view), "window.ui.applyResponse(" + std::to_string(++protocolReplies) +
                                      ",'\\'abc\\' modified by back-end');");
}

// The reply as the value of the page's postMessage promise instead of a
// script: the bridge's world hands it to the page world with a DOM event, and
// a listener there makes the same window.ui.applyResponse call.
gboolean repliedMessage(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer) {
  char* text = jsc_value_to_string(value);
  const std::string invoke = text;
  g_free(text);
  JSCContext* context = jsc_value_get_context(value);
  if (invoke.find("benchDone") != std::string::npos) {
    const auto request = tilvane::Json::parse(
        tilvane::Json::parse(tilvane::Json::parse(invoke).at("args").get<std::string>()).get<std::string>());
    floorRoundMs = std::atof(request.at("data").at(0).get<std::string>().c_str());
    protocolReplies = 0;
    JSCValue* none = jsc_value_new_null(context);
    webkit_script_message_reply_return_value(reply, none);
    g_object_unref(none);
    return TRUE;
  }
  const std::string answer = "[" + std::to_string(++protocolReplies) + R"(,"'abc' modified by back-end"])";
  if (asErrorText) {
    webkit_script_message_reply_return_error_message(reply, answer.c_str());
    return TRUE;
  }
  JSCValue* result = jsc_value_new_string(context, answer.c_str());
  webkit_script_message_reply_return_value(reply, result);
  g_object_unref(result);
  return TRUE;
}

const char* const repliedBridge =
    "(function(){var h=window.webkit.messageHandlers.external;"
    "document.addEventListener('tilvane:invoke',function(e){h.postMessage(String(e.detail)).then(function(r){"
    "if(r)document.dispatchEvent(new CustomEvent('tilvane:reply',{detail:r}));},function(x){"
    "if(x&&x.message)document.dispatchEvent(new CustomEvent('tilvane:reply',{detail:x.message}));});});})();";
const char* const repliedListener =
    "document.addEventListener('tilvane:reply',function(e){var r=JSON.parse(e.detail);"
    "window.ui.applyResponse(r[0],r[1]);});";

// What the library's bindings define in the page, without the library.
const char* const protocolStubs =
    "window.external={invoke:function(x){window.webkit.messageHandlers.external.postMessage(x);}};"
    "tilvane={call:function(arg){window.external.invoke("
    "JSON.stringify({scope:'tilvane',name:'call',args:JSON.stringify(arg)}));}};";

// The same stubs behind the window's gate: the handler in a script world of
// its own, reached through a DOM event of the top document.
const char* const gatedWorld = "bench-bridge";
const char* const gatedBridge =
    "(function(){var h=window.webkit.messageHandlers.external;"
    "document.addEventListener('tilvane:invoke',function(e){h.postMessage(String(e.detail));});})();";
const char* const gatedStubs =
    "window.external={invoke:function(x){"
    "document.dispatchEvent(new CustomEvent('tilvane:invoke',{detail:String(x)}));}};"
    "tilvane={call:function(arg){window.external.invoke("
    "JSON.stringify({scope:'tilvane',name:'call',args:JSON.stringify(arg)}));}};";

// `scrolled`: inside a GtkScrolledWindow, as the library's window holds its
// view (the view is not scrollable, so GTK puts a GtkViewport in between).
// `replied`: gated, answered through the message's reply (repliedMessage).
WebKitWebView* openBareView(const std::string& path, bool* loaded, bool gated = false, bool scrolled = false,
                            bool replied = false) {
  auto* manager = webkit_user_content_manager_new();
  webkit_user_content_manager_register_script_message_handler(manager, "floor");
  if (replied) {
    webkit_user_content_manager_register_script_message_handler_with_reply(manager, "external", gatedWorld);
    g_signal_connect(manager, "script-message-with-reply-received::external", G_CALLBACK(repliedMessage), nullptr);
  }
  if (gated) {
    if (!replied)
      webkit_user_content_manager_register_script_message_handler_in_world(manager, "external", gatedWorld);
    WebKitUserScript* bridge = webkit_user_script_new_for_world(
        replied ? repliedBridge : gatedBridge, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
        WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, gatedWorld, nullptr, nullptr);
    webkit_user_content_manager_add_script(manager, bridge);
    webkit_user_script_unref(bridge);
  } else {
    webkit_user_content_manager_register_script_message_handler(manager, "external");
  }
  auto* view = WEBKIT_WEB_VIEW(webkit_web_view_new_with_user_content_manager(manager));
  g_signal_connect(manager, "script-message-received::floor", G_CALLBACK(floorMessage), view);
  g_signal_connect(manager, "script-message-received::external", G_CALLBACK(protocolMessage), view);
  g_signal_connect(view, "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent e, bool* l) {
                     if (e == WEBKIT_LOAD_FINISHED) *l = true;
                   }),
                   loaded);
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 640, 480);
  GtkWidget* parent = window;
  if (scrolled) {
    parent = gtk_scrolled_window_new(nullptr, nullptr);
    gtk_container_add(GTK_CONTAINER(window), parent);
  }
  gtk_container_add(GTK_CONTAINER(parent), GTK_WIDGET(view));
  gtk_widget_show_all(window);
  webkit_web_view_load_uri(view, ("file://" + path).c_str());
  return view;
}

// ---- the library ----------------------------------------------------------

double libraryRoundMs = -1;

void addDemoRequests() {
  tilvane::add("echoAndModify", tilvane::OneStringHandler([](const std::string& value) {
                 return "'" + value + "' modified by back-end";
               }));
  tilvane::add("benchDone", tilvane::OneStringHandler([](const std::string& ms) {
                 libraryRoundMs = std::atof(ms.c_str());
                 return std::string();
               }));
}

Webview openLibraryWindow(const std::string& path) {
  addDemoRequests();
  tilvane::setUseServer(false);
  tilvane::startDesktop(path, "tilvane", 640, 480, true, false, false);
  return tilvane::desktop::getInstance()->webView;
}

bool pageHasFunction(WebKitWebView* view, const std::string& name) {
  struct Answer {
    bool done = false;
    bool yes = false;
  } answer;
  webkit_web_view_evaluate_javascript(
      view, ("typeof " + name).c_str(), -1, nullptr, nullptr, nullptr,
      [](GObject* v, GAsyncResult* r, gpointer d) {
        auto* a = static_cast<Answer*>(d);
        if (JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(v), r, nullptr)) {
          char* text = jsc_value_to_string(value);
          a->yes = std::strcmp(text, "function") == 0;
          g_free(text);
          g_object_unref(value);
        }
        a->done = true;
      },
      &answer);
  iterateUntil([&] { return answer.done; });
  return answer.yes;
}

// One round of `calls` round trips, one after the other ("start") or all at
// once ("burst"); microseconds per call, or -1.
double runRound(WebKitWebView* view, double& roundMs, int calls, const char* shape = "start") {
  roundMs = -1;
  evaluate(view, std::string(shape) + "(" + std::to_string(calls) + ")");
  iterateUntil([&] { return roundMs >= 0; }, std::chrono::seconds(120));
  return roundMs < 0 ? -1 : roundMs * 1000.0 / calls;
}

// ---- resident memory -------------------------------------------------------

long statusKb(const std::string& pid, const char* field) {
  std::ifstream in("/proc/" + pid + "/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind(field, 0) == 0) return std::atol(line.c_str() + std::strlen(field));
  return 0;
}

// VmRSS of this process and the sum over the processes below it (WebKit's web
// and network processes; a sandboxed web process sits below bubblewrap).
std::pair<long, long> residentKb() {
  const long self = ::getpid();
  std::map<long, long> parentOf;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string pid = entry.path().filename();
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    parentOf[std::atol(pid.c_str())] = statusKb(pid, "PPid:");
  }
  long below = 0;
  for (const auto& [pid, parent] : parentOf)
    for (long up = parent; up > 1; up = parentOf.count(up) ? parentOf[up] : 0)
      if (up == self) {
        below += statusKb(std::to_string(pid), "VmRSS:");
        break;
      }
  return {statusKb(std::to_string(self), "VmRSS:"), below};
}

// ---- child processes ---------------------------------------------------------

std::int64_t monotonicNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

// Requests in flight at once in the burst rows.
constexpr int inFlight = 1000;

int childRoundTrip(const std::string& mode, int calls) {
  WebKitWebView* view = nullptr;
  double* roundMs = &floorRoundMs;
  if (mode == "floor" || mode == "protocol" || mode == "gated" || mode == "scrolled" || mode == "constant" ||
      mode == "replied" || mode == "errortext") {
    constantBody = mode == "constant";
    asErrorText = mode == "errortext";
    const bool replied = mode == "replied" || mode == "errortext";
    // The library's window runs its web process sandboxed (bubblewrap works
    // on the machines we measure on); so do these, so that the rows compare
    // the bridge alone.
    webkit_web_context_set_sandbox_enabled(webkit_web_context_get_default(), TRUE);
    bool loaded = false;
    view = openBareView(benchPage(mode == "floor" ? "floor.html" : "roundtrip.html"), &loaded,
                        mode != "floor" && mode != "protocol", mode == "scrolled" || mode == "constant" || replied,
                        replied);
    iterateUntil([&] { return loaded; });
    if (mode != "floor") {
      evaluate(view, mode == "protocol" ? protocolStubs : gatedStubs);
      if (replied) evaluate(view, repliedListener);
      iterateUntil([&] { return pageHasFunction(view, "tilvane.call"); });
    }
  } else {
    Webview w = openLibraryWindow(benchPage("roundtrip.html"));
    if (!w) return 1;
    view = w->web_view;
    roundMs = &libraryRoundMs;
    // The stub exists from the document's start, the page's functions later.
    iterateUntil([&] { return pageHasFunction(view, "burst"); });
    // The library logs every request at info level; "quiet" raises the filter.
    if (mode == "quiet") tilvane::logging::setGlobalLevel(tilvane::logging::Warn);
  }
  runRound(view, *roundMs, calls / 5);  // warm-up
  const double us = runRound(view, *roundMs, calls);
  runRound(view, *roundMs, inFlight / 5, "burst");
  const double burstUs = runRound(view, *roundMs, inFlight, "burst");
  std::fprintf(stderr, "result %.2f %.2f\n", us, burstUs);
  return us < 0 || burstUs < 0;
}

// Has the page expect `calls` calls and waits until it has answered.
void expectCalls(WebKitWebView* view, int calls) {
  struct Answer {
    bool done = false;
  } answer;
  webkit_web_view_evaluate_javascript(
      view, ("expect(" + std::to_string(calls) + ")").c_str(), -1, nullptr, nullptr, nullptr,
      [](GObject* v, GAsyncResult* r, gpointer d) {
        if (JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(v), r, nullptr))
          g_object_unref(value);
        static_cast<Answer*>(d)->done = true;
      },
      &answer);
  iterateUntil([&] { return answer.done; });
}

// From the first call until the page has received the last: one evaluation
// per call on the bare view (on its GUI thread, as WebKit requires), callJs
// from a thread of its own in the library's window. Microseconds per call.
double pushRound(WebKitWebView* view, bool floor, int calls) {
  double& doneMs = floor ? floorRoundMs : libraryRoundMs;
  expectCalls(view, calls);
  doneMs = -1;
  const auto t0 = Clock::now();
  if (floor) {
    for (int i = 0; i < calls; ++i)
      evaluate(view, "window.ui.callFunction(\"recv\",\"" + std::to_string(i) + "\");");
  } else {
    std::thread([calls] {
      for (int i = 0; i < calls; ++i) tilvane::callJs("recv", std::to_string(i));
    }).detach();
  }
  if (!iterateUntil([&] { return doneMs >= 0; }, std::chrono::seconds(120))) return -1;
  return std::chrono::duration<double, std::micro>(Clock::now() - t0).count() / calls;
}

int childPush(const std::string& mode, int calls) {
  const bool floor = mode == "floor";
  WebKitWebView* view = nullptr;
  if (floor) {
    webkit_web_context_set_sandbox_enabled(webkit_web_context_get_default(), TRUE);
    bool loaded = false;
    view = openBareView(benchPage("push.html"), &loaded);
    iterateUntil([&] { return loaded; });
  } else {
    Webview w = openLibraryWindow(benchPage("push.html"));
    if (!w) return 1;
    view = w->web_view;
  }
  iterateUntil([&] { return pageHasFunction(view, "expect"); });
  pushRound(view, floor, calls / 5);  // warm-up
  const double us = pushRound(view, floor, calls);
  std::fprintf(stderr, "result %.3f\n", us);
  return us < 0;
}

int childStartup(const std::string& mode, std::int64_t startNs) {
  bool loaded = false;
  if (mode == "floor") {
    openBareView(demoPage(), &loaded);
  } else {
    // What the demo does, in desktop mode whatever the machine's default.
    if (!openLibraryWindow("./web2/index.html")) return 1;
  }
  iterateUntil([&] {
    if (mode == "floor") return loaded;
    Webview w = tilvane::desktop::getInstance()->webView;
    return w && w->page_loaded == 1;
  });
  const double ms = (monotonicNs() - startNs) / 1e6;
  iterateUntil([] { return false; }, std::chrono::milliseconds(500));  // let it settle
  const auto [self, helpers] = residentKb();
  std::fprintf(stderr, "result %.1f %ld %ld\n", ms, self, helpers);
  return 0;
}

// ---- the driver ------------------------------------------------------------

std::vector<double> runChild(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  std::vector<std::string> owned{tilvane::paths::executableDir() + "/" + tilvane::paths::executableName()};
  owned.insert(owned.end(), args.begin(), args.end());
  for (auto& a : owned) argv.push_back(a.data());
  argv.push_back(nullptr);
  gchar* err = nullptr;
  gint status = 0;
  GError* error = nullptr;
  std::vector<double> values;
  if (g_spawn_sync(nullptr, argv.data(), nullptr, G_SPAWN_STDOUT_TO_DEV_NULL, nullptr, nullptr,
                   nullptr, &err, &status, &error)) {
    std::istringstream in(err);
    for (std::string line; std::getline(in, line);)
      if (line.rfind("result ", 0) == 0) {
        std::istringstream fields(line.substr(7));
        for (double v; fields >> v;) values.push_back(v);
      }
    g_free(err);
  } else {
    std::fprintf(stderr, "cannot run child: %s\n", error->message);
    g_error_free(error);
  }
  return values;
}

double median(std::vector<double> v) {
  if (v.empty()) return -1;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

int compareRoundTrips(int calls, int runs, std::vector<std::string> modes) {
  std::map<std::string, std::vector<double>> us, burstUs;
  if (modes.empty())
    modes = {"floor", "protocol", "gated", "scrolled", "constant", "replied", "errortext", "library", "quiet"};
  if (std::find(modes.begin(), modes.end(), "floor") == modes.end()) modes.insert(modes.begin(), "floor");
  for (int r = 0; r < runs; ++r)
    for (const auto& m : modes) {
      const auto v = runChild({"child-roundtrip", m, std::to_string(calls)});
      if (v.size() != 2) continue;
      us[m].push_back(v[0]);
      burstUs[m].push_back(v[1]);
    }
  auto table = [&](std::map<std::string, std::vector<double>>& figures) {
    const double f = median(figures["floor"]);
    auto row = [&](const char* what, const char* mode) {
      if (!figures.count(mode)) return;
      const double v = median(figures[mode]);
      std::printf("  %-44s %7.1f us/call   ratio %.2f\n", what, v, v / f);
    };
    row("floor: postMessage + evaluate", "floor");
    row("tilvane's page protocol, bare native side", "protocol");
    row("the same through the gate (script world)", "gated");
    row("the same in a GtkScrolledWindow", "scrolled");
    row("the same, replies as arguments of one body", "constant");
    row("the same, replies as the message's reply value", "replied");
    row("the same, replies as its error message", "errortext");
    row("tilvane.call -> window.ui.applyResponse", "library");
    row("the same, log filter at warnings", "quiet");
  };
  std::printf("round trip, %d calls one after the other per process, median of %d processes each\n", calls,
              runs);
  table(us);
  std::printf("%d requests in flight at once, until all settled, per request\n", inFlight);
  table(burstUs);
  return 0;
}

int comparePushes(int calls, int runs) {
  std::map<std::string, std::vector<double>> push, us, burstUs;
  for (int r = 0; r < runs; ++r)
    for (const std::string m : {"floor", "library"}) {
      if (const auto v = runChild({"child-push", m, std::to_string(calls)}); v.size() == 1) push[m].push_back(v[0]);
      if (const auto v = runChild({"child-roundtrip", m, "2000"}); v.size() == 2) {
        us[m].push_back(v[0]);
        burstUs[m].push_back(v[1]);
      }
    }
  auto row = [](const char* what, std::map<std::string, std::vector<double>>& v, const char* unit) {
    const double f = median(v["floor"]), l = median(v["library"]);
    std::printf("  %-44s library %8.3f %s   bare WebKit %8.3f %s   ratio %.2f\n", what, l, unit, f, unit, l / f);
  };
  std::printf("median of %d processes each\n", runs);
  row(("callJs x " + std::to_string(calls) + " until the page has all").c_str(), push, "us/call");
  row("round trip, 2000 one after the other", us, "us/call");
  row("round trip, 1000 in flight", burstUs, "us/call");
  return 0;
}

int compareStartup(int runs) {
  std::map<std::string, std::vector<double>> ms, self, helpers;
  for (int r = 0; r < runs; ++r)
    for (const std::string m : {"floor", "library"}) {
      const auto v = runChild({"child-startup", m, std::to_string(monotonicNs())});
      if (v.size() != 3) continue;
      ms[m].push_back(v[0]);
      self[m].push_back(v[1]);
      helpers[m].push_back(v[2]);
    }
  auto row = [&](const char* what, std::map<std::string, std::vector<double>>& v, const char* unit) {
    const double f = median(v["floor"]), l = median(v["library"]);
    std::printf("  %-38s demo %8.1f %s   bare WebKit %8.1f %s   ratio %.2f\n", what, l, unit, f,
                unit, l / f);
  };
  std::printf("demo page ./web2/index.html, median of %d processes each\n", runs);
  row("process start to first load finished", ms, "ms");
  row("resident memory, window process", self, "kB");
  row("resident memory, WebKit helpers", helpers, "kB");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  const std::string command = args.empty() ? "roundtrip" : args[0];
  auto number = [&](std::size_t i, long fallback) {
    return args.size() > i ? std::atol(args[i].c_str()) : fallback;
  };
  if (command == "roundtrip")
    return compareRoundTrips(number(1, 2000), number(2, 7),
                             std::vector<std::string>(args.begin() + std::min<std::size_t>(args.size(), 3), args.end()));
  if (command == "startup") return compareStartup(number(1, 9));
  if (command == "push") return comparePushes(static_cast<int>(number(1, 10000)), static_cast<int>(number(2, 9)));
  if (!gtk_init_check(nullptr, nullptr)) {
    std::fprintf(stderr, "no display\n");
    return 1;
  }
  if (command == "child-roundtrip" && args.size() == 3)
    return childRoundTrip(args[1], static_cast<int>(number(2, 2000)));
  if (command == "child-push" && args.size() == 3) return childPush(args[1], static_cast<int>(number(2, 10000)));
  if (command == "child-startup" && args.size() == 3)
    return childStartup(args[1], std::atoll(args[2].c_str()));
  std::fprintf(stderr, "usage: bench_desktop roundtrip [calls] [runs] [modes...] | startup [runs] | push [calls] [runs]\n");
  return 2;
}
