// Requests from the page, replies and calls into it, through the desktop
// renderer and a real page.
#include <algorithm>
#include <thread>

#include "rendererFixture.hpp"
#include "testSupport.hpp"

namespace tilvane::test {
namespace {

// Sends messages from a real page and compares what the page records, and what is logged, with
// what the bridge should do. Several tests empty the page's record, send, and then wait in
// pageLog() until enough entries have arrived; entries left from before would end that wait too
// early. Where a message gets no answer, a second, valid request follows it, and its reply shows
// that the first has been handled. Further tests cover calls from native code, dialogs and window
// controls on the same fixture. The last test opens its own window on the page with the client
// script.
std::string request(const Json& requestId, const std::string& name = "echoAndModify",
                    const Json& data = Json::array({"abc"})) {
  return Json{{"request", name}, {"data", data}, {"requestId", requestId}}.dump();
}

TEST_F(RendererTest, EachRequestIsAnsweredOrRejectedWithItsNumber) {
  // An empty `logged` means that the case expects no particular extra line.
  struct Case {
    std::string message;
    Json answer;
    std::string logged;
  };
  // Lacks "data" but still carries its number, so the page can be told of the failure: a rejection
  // of 3 and not silence.
  const std::string noData = R"({"request":"echoAndModify","requestId":3})";
  // Only whole numbers come back as they were sent, negative ones included. The text "5" and the
  // fraction 2.5 still get their reply, but under the number 0.
  const std::vector<Case> cases{
      {request(7), {{"kind", "apply"}, {"id", 7}, {"text", "'abc' modified by back-end"}}, ""},
      {request(8, "noSuchRequest"), {{"kind", "reject"}, {"id", 8}}, R"(ERROR 404 - Request unknown: "noSuchRequest")"},
      {request("5"), {{"kind", "apply"}, {"id", 0}, {"text", "'abc' modified by back-end"}}, ""},
      {request(2.5), {{"kind", "apply"}, {"id", 0}, {"text", "'abc' modified by back-end"}}, ""},
      {request(-12), {{"kind", "apply"}, {"id", -12}, {"text", "'abc' modified by back-end"}}, ""},
      {noData, {{"kind", "reject"}, {"id", 3}}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    // A new capture per case keeps a line from an earlier case from satisfying the checks below.
    LogCapture log;
    clearPageLog();
    send(c.message);
    Json entry = pageLog(1).at(0);
    // The byte codes have a test of their own below; with them left in, the entry would not equal
    // the short answer.
    entry.erase("codes");
    EXPECT_EQ(entry, c.answer);
    EXPECT_TRUE(log.contains("INFO " + c.message));
    if (!c.logged.empty()) EXPECT_TRUE(log.contains(c.logged));
  }
}

TEST_F(RendererTest, RepliesReachThePageByteForByte) {
  for (const std::string& text : std::vector<std::string>{"line\nfeed", "caf\xC3\xA9", "\"double\" 'single' back\\slash",
                                 std::string("nul\0bell\a del\x7F", 13), "</script><!--"}) {
    SCOPED_TRACE(text);
    clearPageLog();
    send(request(1, "bytes", Json::array({text})));
    const Json entry = pageLog(1).at(0);
    ASSERT_EQ(entry.at("kind"), "apply");
    std::vector<int> bytes;
    // Where char is signed, 0xC3 would become -61 without the cast, while the page reports 195.
    // The page counts one code per byte, so é arrives as 195 and 169.
    for (const char c : text) bytes.push_back(static_cast<unsigned char>(c));
    EXPECT_EQ(entry.at("codes").get<std::vector<int>>(), bytes);
  }
}

TEST_F(RendererTest, APageOfItsOwnIsAnsweredWithTheSameCalls) {
  struct Case {
    std::string name;
    std::string script;  // sends request 21 its own way
    Json answer;
  };
  // The request is JSON text already; wrapping it once more yields a quoted literal that can be
  // pasted into a script as a string.
  const std::string message = Json(request(21)).dump();
  // The replaced rejectDetail stays in the document, so a case added after that one would run with
  // it too.
  const std::vector<Case> cases{
      {"raw invoke message",
       "window.external.invoke(JSON.stringify({scope: 'tilvane', name: 'call', args: JSON.stringify(" + message +
           ")}))",
       {{"kind", "apply"}, {"id", 21}, {"text", "'abc' modified by back-end"}}},
      // A failing page function leaves the calls after it to run.
      {"throwing rejectDetail",
       "ui.rejectDetail = () => { throw new Error('page bug'); }; tilvane.call(" +
           Json(request(21, "noSuchRequest")).dump() + ")",
       {{"kind", "reject"}, {"id", 21}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    clearPageLog();
    pageValue(view, c.script + "; 0");
    Json entry = pageLog(1).at(0);
    entry.erase("codes");
    EXPECT_EQ(entry, c.answer);
  }
}

// The argument is encoded twice: hello becomes "hello" with its quotes as the value of args, and
// the outer dump escapes those quotes again. The test compares the whole line, so the spelling of
// its fixed words counts as well.
std::string notHandledLine(const std::string& callArgument) {
  const Json invoke{{"scope", "tilvane"}, {"name", "call"}, {"args", Json(callArgument).dump()}};
  return "external invode:'" + invoke.dump() + "' not handled";
}

// What reading "requestId" of `text` raises, as the bridge reads it.
std::string errorOf(const std::string& text) {
  // Taking the text from the JSON library itself keeps the test free of the library's wording. The
  // three inputs fail differently: an object without the key, text that does not parse, and an
  // array asked for a key.
  try {
    (void)Json::parse(text).at("requestId");
  } catch (const std::exception& e) {
    return e.what();
  }
  // Reached only when the text parses and has the key; the test then finds no such line and fails.
  return "no error";
}

TEST_F(RendererTest, AMessageThatFailsBeforeDispatchGetsNoAnswerAndTwoLines) {
  for (const std::string& text :
       std::vector<std::string>{std::string(R"({"request":"echoAndModify","data":["abc"]})"), std::string("hello"),
        std::string("[1,2]")}) {
    SCOPED_TRACE(text);
    clearPageLog();
    StdoutCapture out;
    send(text);
    send(request(99));  // answered only after the message before it was handled
    const Json log = pageLog(1);
    const auto lines = out.lines();
    // Exactly one entry means that the bad message was neither answered nor rejected.
    EXPECT_EQ(log.size(), 1u);
    EXPECT_EQ(log.at(0).at("id"), 99);
    const auto error = std::find(lines.begin(), lines.end(), errorOf(text));
    ASSERT_NE(error, lines.end());
    // Guards the dereference below: the error line must not be the last one, as the other line has
    // to follow it directly.
    ASSERT_NE(error + 1, lines.end());
    EXPECT_EQ(*(error + 1), notHandledLine(text));
  }
}

// Whatever the page sends, no line quotes more of it than the logged-body
// limit allows.
TEST_F(RendererTest, LinesThatQuotePageInputAreCut) {
  // The handler throws its own input, so the error line would repeat all of it if nothing cut it.
  add("fails", OneStringHandler([](const std::string& value) -> std::string { throw std::runtime_error(value); }));
  // This is an expression for the page to evaluate, 10485760 characters long once run, so the
  // test's own script stays short.
  const std::string big = "'x'.repeat(10 << 20)";
  struct Case {
    std::string name;
    std::string script;  // run in the page
    std::string line;    // the start of a line it writes
  };
  const std::vector<Case> cases{
      {"a message that is no invoke message", "window.external.invoke('G' + " + big + ")", "external invode:'Gxxx"},
      {"an invoke message the reader refuses", "window.external.invoke('{\"scope\":' + " + big + ")", "[json.exception"},
      {"a request that is no JSON", "tilvane.call('{' + " + big + ")", "INFO {xxx"},
      {"a handler's error quoting its input",
       "tilvane.call(JSON.stringify({request: 'fails', data: [" + big + "], requestId: 1}))", "ERROR xxx"},
      {"a navigation to a long address", "location.href = 'ftp://example.invalid/' + " + big, "WARN the window stays"},
      {"a file that is not there", "fetch('missing' + 'x'.repeat(100000)).catch(() => 0)", "WARN the app's page asked for"},
  };
  // The 200 bytes on top leave room for the words around the quoted part.
  const std::size_t bound = tilvaneSettings.maxLoggedBodyBytes + 200;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    clearPageLog();
    LogCapture log;
    StdoutCapture out;
    // The function wrapper and the final 0 keep the case's own result, such as a promise, from
    // becoming the value of the evaluation.
    pageValue(view, "(() => { " + c.script + "; })(); 0");
    send(request(99));  // answered after the messages before it were handled
    pageLog(1);
    // Request 99 proves that earlier messages were handled, but the warnings come from a
    // navigation and a file load, which may finish later. For the other cases the second condition
    // ends the wait at once.
    EXPECT_TRUE(waitUntil([&] {
      const auto lines = log.lines();
      return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return l.starts_with(c.line); }) ||
             !c.line.starts_with("WARN");
    }));
    // Some of the expected lines go to standard output and others to the log, so both are searched
    // and measured together.
    std::vector<std::string> lines = out.lines();
    for (const auto& line : log.lines()) lines.push_back(line);
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return l.starts_with(c.line); }));
    for (const auto& line : lines) EXPECT_LE(line.size(), bound) << line.substr(0, 120);
  }
}

TEST_F(RendererTest, AnEmptyMessageClearsRunAndIsNotAnswered) {
  // Set beforehand so that the final check can tell a cleared flag from one that was false all
  // along.
  tilvaneSettings.run = true;
  send("");
  send(request(4));
  const Json log = pageLog(1);
  EXPECT_EQ(log.size(), 1u);
  EXPECT_EQ(log.at(0).at("id"), 4);
  EXPECT_FALSE(tilvaneSettings.run);
}

TEST_F(RendererTest, CallsIntoThePageArriveFromAnyThread) {
  LogCapture log;
  callJs("show", "a \"quoted\" back\\slash");
  // The text is pasted into the script as arguments, so the page gets the two numbers 1 and 2,
  // whereas callJs above delivers its text as one string.
  callFrontendJsEscaped("sum", "1,2");
  // Leaves a comma before the closing bracket, which JavaScript allows in a call; the function
  // receives no arguments.
  callFrontendJsEscaped("bare", "");
  std::vector<std::thread> threads;
  for (int t = 0; t < 3; ++t)
    threads.emplace_back([t] { callJs("fromThread", "t" + std::to_string(t)); });
  for (auto& t : threads) t.join();

  const Json calls = pageLog(6);
  EXPECT_EQ(calls.at(0), (Json{{"kind", "call"}, {"name", "show"}, {"args", {"a \"quoted\" back\\slash"}}}));
  EXPECT_EQ(calls.at(1), (Json{{"kind", "call"}, {"name", "sum"}, {"args", {1, 2}}}));
  EXPECT_EQ(calls.at(2), (Json{{"kind", "call"}, {"name", "bare"}, {"args", Json::array()}}));
  // The three threads race each other, so only the set of their calls is fixed. The calls before
  // them were made first and keep their places 0 to 2.
  std::set<std::string> fromThreads;
  for (int i = 3; i < 6; ++i) fromThreads.insert(calls.at(i).at("args").at(0).get<std::string>());
  EXPECT_EQ(fromThreads, (std::set<std::string>{"t0", "t1", "t2"}));
  EXPECT_TRUE(log.contains("INFO window.ui.callFunction(\"sum\",1,2);"));
  EXPECT_TRUE(log.contains("INFO window.ui.callFunction(\"bare\",);"));
}

// Calls made before there is a window wait for its page; past the bound the
// oldest goes.
class CallsBeforeTheWindow : public RendererTest {
 protected:
  // The order matters: settings are saved before they change, and the calls are finished before
  // the base class opens the window. With room for two, the third call pushes out e0 and leaves e1
  // and e2.
  void SetUp() override {
    saved_ = tilvaneSettings;
    tilvaneSettings.maxQueuedCalls = 2;
    ASSERT_EQ(rendererWindow(), nullptr);
    setUseServer(false);  // the program has chosen the window before it calls
    std::thread([] {
      for (int i = 0; i < 3; ++i) callJs("early", "e" + std::to_string(i));
    }).join();
    RendererTest::SetUp();
  }
  void TearDown() override {
    // The window goes first, so it is never open under the restored settings.
    RendererTest::TearDown();
    tilvaneSettings = saved_;
  }
  TilvaneSettings saved_;
};

TEST_F(CallsBeforeTheWindow, ArriveInOrderOnceThePageHasLoadedBeforeLaterCalls) {
  callJs("late", "l");
  const Json calls = pageLog(3);
  // pageLog() only records a failure when its wait runs out, so the size has to be asserted before
  // the entries are read by index.
  ASSERT_EQ(calls.size(), 3u) << calls.dump();
  EXPECT_EQ(calls.at(0), (Json{{"kind", "call"}, {"name", "early"}, {"args", {"e1"}}}));
  EXPECT_EQ(calls.at(1), (Json{{"kind", "call"}, {"name", "early"}, {"args", {"e2"}}}));
  EXPECT_EQ(calls.at(2), (Json{{"kind", "call"}, {"name", "late"}, {"args", {"l"}}}));
}

TEST_F(RendererTest, AlertShowsAnInformationBoxOverTheWindow) {
  std::string primary, secondary;
  int type = -1;
  GtkWindow* parent = nullptr;
  // Has to be in place before the page raises the alert, or nobody would answer the box.
  auto answer = answerDialog(
      [&](GtkWidget* d) {
        // g_object_get hands out copies of string properties, which the caller must free.
        gchar *p = nullptr, *s = nullptr;
        g_object_get(d, "text", &p, "secondary-text", &s, "message-type", &type, nullptr);
        primary = p;
        secondary = s;
        g_free(p);
        g_free(s);
        parent = gtk_window_get_transient_for(GTK_WINDOW(d));
      },
      GTK_RESPONSE_OK);
  pageValue(view, "tilvane.alert('Saved'); 0");
  // The answer comes before the box has gone, so both are awaited; a box left open would disturb
  // later tests that look for dialogs.
  ASSERT_TRUE(waitUntil([&] { return answer->answered && openDialogs().empty(); }));
  EXPECT_EQ(primary, "alert");
  EXPECT_EQ(secondary, "Saved");
  EXPECT_EQ(type, GTK_MESSAGE_INFO);
  EXPECT_EQ(parent, rendererWindow()->window);
}

// Presses Return in the chooser once it shows `path` as its choice, and again
// every second until it closes: a Return that comes while the location entry
// is still completing is swallowed by the completion.
void returnWhenChosen(const std::string& path) {
  // The counter starts at 1, so the first tick that finds the path chosen presses Return. It is
  // then set to 4, and four ticks of 250 ms make the second between presses.
  struct Wanted {
    std::string path;
    bool seen = false;
    int ticksToNextPress = 1;
  };
  g_timeout_add_full(
      G_PRIORITY_DEFAULT, 250,
      [](gpointer d) -> gboolean {
        auto* wanted = static_cast<Wanted*>(d);
        const auto dialogs = openDialogs();
        // No dialog can mean not yet open or already closed; `seen` tells them apart. Removing the
        // source also frees the record through its destroy function.
        if (dialogs.empty()) return wanted->seen ? G_SOURCE_REMOVE : G_SOURCE_CONTINUE;
        wanted->seen = true;
        gchar* current = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialogs.front()));
        // The countdown stands last in the condition, so it moves only on ticks where the chooser
        // shows the wanted path.
        if (current && wanted->path == current && --wanted->ticksToNextPress == 0) {
          xdotoolAsync({"key", "Return"});
          wanted->ticksToNextPress = 4;
        }
        g_free(current);
        return G_SOURCE_CONTINUE;
      },
      new Wanted{path}, [](gpointer d) { delete static_cast<Wanted*>(d); });
}

// A handler that opens a chooser answers the page only once the user has
// answered the chooser, here with keys sent through the X server. The path
// is pasted into the location entry: typed key by key, it races the entry's
// inline completion, which then doubles parts of the name.
TEST_F(RendererTest, HandlersAnswerWithWhatTheUserPicksInTheChooser) {
  ScratchDir dir;
  writeAll("chosen.txt", "x");
  const std::string chosen = (dir.path() / "chosen.txt").string();
  add("pickFile", NoArgHandler([] { return selectFileDialog(""); }));
  add("pickFolder", NoArgHandler([] { return selectFolderDialog(""); }));

  struct Case {
    std::string request;
    std::string title;
    std::vector<std::string> keys;
    std::string answer;
  };
  // An empty answer stands for a cancelled chooser; it also decides below whether the path is
  // pasted or Escape is repeated.
  const std::vector<Case> cases{
      {"pickFile", "Select File", {"key", "ctrl+l", "ctrl+v"}, chosen},
      {"pickFile", "Select File", {"key", "Escape"}, ""},
      {"pickFolder", "Select Folder", {"key", "Escape"}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request + " " + c.keys.back());
    DialogWatchdog watchdog;
    clearPageLog();
    // The command starts before the chooser exists, so --sync makes xdotool wait for a match. The
    // anchors demand the exact title, and %1 passes the first window found on to windowfocus.
    std::vector<std::string> xdo{"search", "--sync", "--onlyvisible", "--name", "^" + c.title + "$",
                                 "windowfocus", "--sync", "%1"};
    xdo.insert(xdo.end(), c.keys.begin(), c.keys.end());
    if (!c.answer.empty()) {
      gtk_clipboard_set_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD), c.answer.c_str(), -1);
      returnWhenChosen(c.answer);
    }
    xdotoolAsync(xdo);  // the dialog opens inside send()
    // A key can miss a chooser that is still being mapped (xdotool then
    // reports BadWindow); an Escape may be sent again while it stays open.
    guint retry = 0;
    // The timer owns a copy of the command and goes on until it is removed. It checks for an open
    // dialog first, since a search with --sync would otherwise wait for a window that may not
    // come.
    if (c.answer.empty())
      retry = g_timeout_add_full(
          G_PRIORITY_DEFAULT, 3000,
          [](gpointer d) -> gboolean {
            if (!openDialogs().empty()) xdotoolAsync(*static_cast<std::vector<std::string>*>(d));
            return G_SOURCE_CONTINUE;
          },
          new std::vector<std::string>(xdo), [](gpointer d) { delete static_cast<std::vector<std::string>*>(d); });
    // The timers and the key command must be set up by now: the handler holds up its reply until
    // the chooser is answered, and they do the answering.
    send(Json{{"request", c.request}, {"data", Json::array()}, {"requestId", 5}}.dump());
    if (retry) g_source_remove(retry);
    const Json entry = pageLog(1).at(0);
    EXPECT_EQ(entry.at("kind"), "apply");
    EXPECT_EQ(entry.at("text"), c.answer);
    EXPECT_TRUE(waitUntil([] { return openDialogs().empty(); }));
  }
}

TEST_F(RendererTest, SizeLimitsPostedFromAnotherThreadBothStayInForce) {
  Webview w = rendererWindow();
  std::thread([] {
    setMaxSize(800, 600);
    setMinSize(400, 300);
  }).join();
  // The setters ran on another thread and take effect here later, so the test waits for both
  // limits before it resizes.
  ASSERT_TRUE(waitUntil([&] { return w->min_width == 400 && w->max_width == 800; }));
  // The requests go above, below and between the limits: 1000 is held at 800 by 600, 100 is raised
  // to 400 by 300, and 640 by 480 passes unchanged.
  EXPECT_EQ(sizeAfterResize(w->window, 1000, 1000), (std::pair{800, 600}));
  EXPECT_EQ(sizeAfterResize(w->window, 100, 100), (std::pair{400, 300}));
  EXPECT_EQ(sizeAfterResize(w->window, 640, 480), (std::pair{640, 480}));

  LogCapture log;
  setMinSize(std::int64_t{1} << 40, 10);
  setMinSize(300, 200);  // runs after the failing step, in the same drain
  ASSERT_TRUE(waitUntil([&] { return w->min_width == 300; }));
  // The one line belongs to the size beyond 32 bits. The valid call after it still ran, and the
  // maximum set earlier has survived both.
  EXPECT_EQ(log.lines().size(), 1u);
  EXPECT_EQ(w->max_height, 600);
}

TEST_F(RendererTest, WindowControlsActOnTheWindow) {
  Webview w = rendererWindow();
  // Without an argument the frame goes away, while true brings it back. Both are checked without a
  // wait, because calls from this thread must act at once.
  setBorderless();
  EXPECT_FALSE(gtk_window_get_decorated(w->window)) << "not at once";
  setBorderless(true);
  EXPECT_TRUE(gtk_window_get_decorated(w->window));

  setColor(255, 0, 0, 255);
  GdkRGBA color{};
  // The colour is polled, as it need not be set when the call returns. A channel of 255 maps to
  // exactly 1.0, so comparing with == works.
  ASSERT_TRUE(waitUntil([&] {
    webkit_web_view_get_background_color(w->web_view, &color);
    return color.red == 1.0 && color.green == 0.0;
  }));
}

}  // namespace
}  // namespace tilvane::test

namespace tilvane::test {
namespace {

// The page-side client that applications include, in the real window: its
// promises settle with the handler's text (UTF-8 included) or reject, and
// native calls reach the functions it registered.
TEST(PageClientInWindow, RequestsSettleAndNativeCallsArrive) {
  add("echoAndModify", OneStringHandler([](const std::string& value) {
        return "'" + value + "' modified by back-end";
      }));
  startDesktop(fixturePath("client.html"), "page client", 640, 480, true, false, false);
  ASSERT_NE(rendererWindow(), nullptr);
  WebKitWebView* view = rendererWindow()->web_view;
  ASSERT_TRUE(waitForPageFunction(view, "tilvane.request"));

  // Neither promise is awaited here: the script ends with 0, and the results gather in the page's
  // `seen` array.
  pageValue(view,
            "tilvane.request('echoAndModify', 'été ✓').then((r) => seen.push(r));"
            "tilvane.request('noSuchRequest').catch((e) => seen.push(e.name)); 0");
  callJs("shown", "from \"native\"");
  Json seen;
  EXPECT_TRUE(waitUntil([&] {
    seen = pageJson(view, "seen");
    return seen.size() >= 3;
  }));
  std::vector<std::string> got = seen.get<std::vector<std::string>>();
  // Two replies and one native call may arrive in any order. Sorting by bytes puts the quote
  // first, then the capital T, then the small p, which is the order of the expected list.
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<std::string>{"'été ✓' modified by back-end", "TilvaneError",
                                          "pushed from \"native\""}));
  stopDesktop();
  EXPECT_TRUE(waitForRelease());
}

}  // namespace
}  // namespace tilvane::test
