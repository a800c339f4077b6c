// What the window says to a page beyond applyResponse and rejectResponse:
// progress values, the failure's kind and message, and cancels sent by the
// page. A page that defines only the two reply functions must see nothing
// else.
#include <atomic>
#include <thread>

#include "rendererFixture.hpp"
#include "testSupport.hpp"

namespace tilvane::test {
namespace {

// Follows single requests through a real page and compares the entries its log collects, in order
// of arrival. Besides "held", whose replies a test fetches with take() and settles itself, two
// handlers fail by throwing. A test that wants to see progress and failure details calls
// recordExtraCalls first; without it the page has only its two reply functions. Cancels travel the
// other way, as messages from the page, and are observed on the Reply.
class WireWindow : public DeferredWindow {
 protected:
  void SetUp() override {
    // The exception's type decides the kind the page is told: a std::runtime_error arrives as
    // "handler", a ReqDeniedException as "denied", each with its own message.
    add("throws", OneStringHandler([](const std::string& message) -> std::string {
          throw std::runtime_error(message);
        }));
    add("refuses", NoArgHandler([]() -> std::string { throw ReqDeniedException("not for this page"); }));
    DeferredWindow::SetUp();
  }
  // The page functions a page client adds, recording like the others.
  void recordExtraCalls() {
    pageValue(view,
              "ui.progressResponse = (id, value) => log.push({kind: 'progress', id, value});"
              "ui.rejectDetail = (id, detail) => log.push({kind: 'detail', id, detail}); 0");
  }
  // Hides the base class's send, which takes text. A std::string passed here would turn into a
  // JSON string and be sent in quotes, so callers parse requestMessage's text first.
  void send(const Json& message) { RendererTest::send(message.dump()); }
};

// The entry that the rejectDetail function from recordExtraCalls pushes.
Json detail(int id, const std::string& kind, const std::string& message) {
  return {{"kind", "detail"}, {"id", id}, {"detail", {{"kind", kind}, {"message", message}}}};
}

Json rejection(int id) { return {{"kind", "reject"}, {"id", id}}; }

TEST_F(WireWindow, EachFailureTellsItsKindAndMessageJustBeforeTheRejection) {
  struct Case {
    Json message;                          // as sent, or null: a "held" request
    std::function<void(const Reply&)> settle;  // settles the held one
    std::string kind;
    std::string text;
  };
  const auto held = [](std::function<void(const Reply&)> settle, std::string kind, std::string text) {
    return Case{nullptr, std::move(settle), std::move(kind), std::move(text)};
  };
  const std::vector<Case> cases{
      {Json::parse(requestMessage(1, "noSuchRequest")), nullptr, "unknown", R"(404 - Request unknown: "noSuchRequest")"},
      {Json::parse(requestMessage(2, "refuses")), nullptr, "denied", "not for this page"},
      {Json::parse(requestMessage(3, "throws", {"disk on fire"})), nullptr, "handler", "disk on fire"},
      {Json{{"request", "echoAndModify"}, {"requestId", 5}}, nullptr, "internal",
       "[json.exception.out_of_range.403] key 'data' not found"},
      held([](const Reply& r) { r.reject(ErrorKind::cancelled, "nobody waits"); }, "cancelled", "nobody waits"),
      held([](const Reply& r) { r.reject(ErrorKind::timeout, "took too long"); }, "timeout", "took too long"),
      // Not UTF-8, and characters a script would break on: the page still
      // gets the message, with the bad byte replaced.
      held([](const Reply& r) { r.reject(ErrorKind::handler, "caf\xC3\xA9 \xFF \xE2\x80\xA8 ');\"<\\"); },
           "handler", "caf\xC3\xA9 \xEF\xBF\xBD \xE2\x80\xA8 ');\"<\\"),
      held([](const Reply&) {}, "internal",
           "Request 'held' was never answered: its handler let the reply go without settling it"),
  };
  recordExtraCalls();
  int id = 10;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind + ": " + c.text);
    clearPageLog();
    int expectedId;
    if (c.message.is_null()) {
      expectedId = ++id;
      send(Json::parse(requestMessage(expectedId, "held")));
      {
        std::optional<Reply> reply = take();
        ASSERT_TRUE(reply);
        std::thread([&] { c.settle(*reply); }).join();
      }
    } else {
      expectedId = c.message.at("requestId");
      send(c.message);
    }
    const Json log = pageLog(2);
    EXPECT_EQ(log, Json::array({detail(expectedId, c.kind, c.text), rejection(expectedId)}));
  }
}

// Requests that are well formed as the page wrote them but that the JSON
// reader refuses still settle, rejected as the library's own failure.
TEST_F(WireWindow, ARequestTheReaderRefusesIsRejectedWithWhy) {
  struct Case {
    std::string name;
    std::string data;  // page script: the request's "data"
    int requestId;
    std::string why;   // part of the message
  };
  const std::vector<Case> cases{
      {"a string cut inside a surrogate pair", "['ab\\ud800cd']", 41, "surrogate"},
      {"nesting past the limit", "JSON.parse('['.repeat(600) + ']'.repeat(600))", 42, "nesting depth exceeds"},
      // The number may come first, last, or beside nested members of its own name.
      {"the number before the data", "undefined", 43, "surrogate"},
  };
  recordExtraCalls();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    clearPageLog();
    LogCapture log;
    const std::string id = std::to_string(c.requestId);
    const std::string text =
        c.data == "undefined"
            ? "'{\"requestId\":" + id + ",\"request\":\"echoAndModify\",\"data\":[{\"requestId\":1},\"\\\\ud800\"]}'"
            : "JSON.stringify({request: 'echoAndModify', data: " + c.data + ", requestId: " + id + "})";
    pageValue(view, "tilvane.call(" + text + "); 0");
    const Json got = pageLog(2);
    ASSERT_EQ(got.size(), 2u) << got.dump();
    EXPECT_EQ(got.at(0).at("id"), c.requestId);
    EXPECT_EQ(got.at(0).at("detail").at("kind"), "internal");
    const std::string message = got.at(0).at("detail").at("message");
    EXPECT_TRUE(message.starts_with("the request cannot be read: ")) << message;
    EXPECT_NE(message.find(c.why), std::string::npos) << message;
    EXPECT_EQ(got.at(1), rejection(c.requestId));
    EXPECT_TRUE(log.contains("ERROR " + message));
  }
}

TEST_F(WireWindow, ProgressArrivesInOrderBeforeTheAnswerAndNotAfterIt) {
  recordExtraCalls();
  clearPageLog();
  send(Json::parse(requestMessage(7, "held")));
  std::optional<Reply> reply = take();
  ASSERT_TRUE(reply);
  const Json values = Json::array({0, 0.5, "half w\xC3\xA9y \xE2\x80\xA8", Json{{"step", 3}, {"of", nullptr}},
                                   Json::array({true, false}), "caf\xFF"});
  std::thread([&] {
    for (const Json& value : values) reply->progress(value);
    reply->resolve("done");
    // Sent after the request is settled, so it must not show up; if it did, it would come before
    // the answer to request 8 and upset the count.
    reply->progress("too late");
  }).join();
  // A later request's answer comes after all of them.
  send(Json::parse(requestMessage(8, "echoAndModify", {"x"})));
  // Six progress values, the answer to request 7 and the answer to request 8 make eight entries.
  const Json log = pageLog(values.size() + 2);
  ASSERT_EQ(log.size(), values.size() + 2);
  for (std::size_t i = 0; i < values.size(); ++i) {
    SCOPED_TRACE(i);
    // The last value ends in the byte FF, which is not UTF-8, and arrives as the replacement
    // character EF BF BD. The others arrive as they were sent.
    const Json sent = i + 1 < values.size() ? values[i] : Json("caf\xEF\xBF\xBD");
    EXPECT_EQ(log[i], (Json{{"kind", "progress"}, {"id", 7}, {"value", sent}}));
  }
  EXPECT_EQ(log[values.size()].at("kind"), "apply");
  EXPECT_EQ(log[values.size()].at("text"), "done");
  EXPECT_EQ(log[values.size() + 1].at("id"), 8);
}

TEST_F(WireWindow, APageWithOnlyTheReplyFunctionsSeesOnlyThem) {
  clearPageLog();
  send(Json::parse(requestMessage(3, "held")));
  std::optional<Reply> reply = take();
  ASSERT_TRUE(reply);
  // The progress values, and the details of both failures, have no function to go to on this page.
  // They must neither appear in the log nor keep the replies after them from arriving.
  reply->progress(1);
  reply->progress(2);
  reply->reject(ErrorKind::handler, "no");
  send(Json::parse(requestMessage(4, "throws", {"also no"})));
  send(Json::parse(requestMessage(5, "echoAndModify", {"y"})));
  const Json log = pageLog(3);
  ASSERT_EQ(log.size(), 3u);
  EXPECT_EQ(log[0], rejection(3));
  EXPECT_EQ(log[1], rejection(4));
  EXPECT_EQ(log[2].at("text"), "'y' modified by back-end");
}

TEST_F(WireWindow, ACancelReachesOnlyTheOpenRequestItNames) {
  send(Json::parse(requestMessage(20, "held")));
  std::optional<Reply> open = take();
  ASSERT_TRUE(open);
  send(Json::parse(requestMessage(21, "held")));
  std::optional<Reply> other = take();
  ASSERT_TRUE(other);
  // Settled before any cancel is sent, so 21 names a request that is known but no longer open.
  other->resolve("settled");
  std::atomic<int> called{0};
  open->onCancel([&] { called.fetch_add(1); });

  StdoutCapture out;
  // None of these names request 20: they change nothing and say nothing.
  for (const Json& ignored : {Json{{"cancel", 99}}, Json{{"cancel", 21}}, Json{{"cancel", "20"}},
                              Json{{"cancel", 20.0}}, Json{{"cancel", nullptr}}})
    send(ignored);
  clearPageLog();
  send(Json::parse(requestMessage(22, "echoAndModify", {"after"})));  // handled after them
  pageLog(1);
  EXPECT_FALSE(open->cancelled());
  EXPECT_EQ(called.load(), 0);

  send(Json{{"cancel", 20}});
  // A repeated cancel must not run the callback again.
  send(Json{{"cancel", 20}});
  EXPECT_TRUE(waitUntil([&] { return open->cancelled(); }));
  EXPECT_EQ(called.load(), 1);
  for (const std::string& line : out.lines()) {
    EXPECT_EQ(line.find("not handled"), std::string::npos) << line;
    EXPECT_EQ(line.find("key not found"), std::string::npos) << line;
  }

  // The handler has the last word: its answer still reaches the page.
  recordExtraCalls();
  clearPageLog();
  // Cancelling only informs the handler; the request stays open until its reply is settled, here
  // by a rejection.
  open->reject(ErrorKind::cancelled, "cancelled by the page");
  EXPECT_EQ(pageLog(2), Json::array({detail(20, "cancelled", "cancelled by the page"), rejection(20)}));
}

// The page that replaces a document numbers its requests from 1 again:
// what the old one waited for is given up, and only that.
TEST_F(WireWindow, ADocumentThatEndsCancelsWhatItWaitedFor) {
  // An ASSERT inside a lambda leaves only the lambda, so if no process was killed the loop goes on
  // and the wait for the cancel fails as well.
  const std::vector<std::pair<std::string, std::function<void()>>> endings{
      {"reload", [this] { pageValue(view, "location.reload(); 0"); }},
      {"web process lost", [] { ASSERT_GE(killWebProcesses(), 1); }},
  };
  for (const auto& [name, end] : endings) {
    SCOPED_TRACE(name);
    send(Json::parse(requestMessage(30, "held")));
    std::optional<Reply> old = take();
    ASSERT_TRUE(old);
    std::atomic<int> called{0};
    old->onCancel([&] { called.fetch_add(1); });
    // A mark on the old document's window. It vanishes with that document, so reading "undefined"
    // below shows that the new one is in place.
    pageValue(view, "window.oldDocument = true; 0");
    end();
    EXPECT_TRUE(waitUntil([&] { return old->cancelled(); }));
    EXPECT_EQ(called.load(), 1);
    ASSERT_TRUE(waitUntil([&] { return pageValue(view, "String(window.oldDocument)") == "undefined"; }));
    ASSERT_TRUE(waitForPageFunction(view, "tilvane.call"));

    // The same id as before, so an answer to the old request could be mistaken for one to the new.
    send(Json::parse(requestMessage(30, "held")));
    std::optional<Reply> fresh = take();
    ASSERT_TRUE(fresh);
    // Resolved first on purpose: if the stale answer got through, it would be the first entry in
    // the log. No clearing is needed, as the new document starts a log of its own.
    old->resolve("stale");
    fresh->resolve("fresh");
    EXPECT_FALSE(fresh->cancelled());
    const Json log = pageLog(1);
    EXPECT_EQ(log.at(0).at("text"), "fresh");
  }
}

}  // namespace
}  // namespace tilvane::test
