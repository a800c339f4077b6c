// The page client (web/tilvane.js) in the window with handlers that answer
// later: the error each failure rejects with, progress callbacks, giving a
// request up with an AbortSignal or a time-out, and a window that stays
// responsive while a request waits.
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "rendererFixture.hpp"
#include "testSupport.hpp"

namespace tilvane::test {
namespace {

class ClientWindow : public DeferredWindow {
 protected:
  std::string page() const override { return "client.html"; }
  void SetUp() override {
    add("throws", OneStringHandler([](const std::string& message) -> std::string {
          throw std::runtime_error(message);
        }));
    add("refuses", NoArgHandler([]() -> std::string { throw ReqDeniedException("not for this page"); }));
    // The Reply is taken by value and destroyed unsettled when the handler returns. The page is
    // then told of an internal error, not left waiting.
    add("drops", DeferredHandler([](const Json&, Reply) {}));
    add("gaveUp", DeferredHandler([](const Json&, Reply reply) {
          reply.reject(ErrorKind::timeout, "the disk did not answer");
        }));
    add("stopped", DeferredHandler([](const Json&, Reply reply) {
          reply.reject(ErrorKind::cancelled, "the job was stopped");
        }));
    DeferredWindow::SetUp();
    // A fatal assertion in the base SetUp only returns from that function, so without this check
    // the code below would go on with a view that may be null.
    if (HasFatalFailure()) return;
    ASSERT_TRUE(waitForPageFunction(view, "tilvane.request"));
    // How each tracked promise ended, by key.
    pageValue(view,
              "window.outcome = {};"
              "window.track = (key, promise) => promise.then("
              "  (text) => { outcome[key] = {text}; },"
              "  (e) => { outcome[key] = {typed: e instanceof tilvane.TilvaneError, kind: e.kind,"
              "           message: e.message, status: e.status === undefined ? null : e.status}; }); 0");
  }
  // The outcome of `key` once it has settled.
  Json outcome(const std::string& key) {
    // Null stands for "not settled yet": the script yields null until track has stored an object
    // under the key, and the loop polls until it has.
    Json settled;
    EXPECT_TRUE(waitUntil([&] {
      settled = pageJson(view, "outcome[" + Json(key).dump() + "] || null");
      return !settled.is_null();
    })) << key << " did not settle";
    return settled;
  }
};

// The null status matches what track stores when the error has no status of its own, so each
// failure compared with this also proves that none was set.
Json failure(const std::string& kind, const std::string& message) {
  return {{"typed", true}, {"kind", kind}, {"message", message}, {"status", nullptr}};
}

TEST_F(ClientWindow, EachFailureRejectsWithItsKindAndMessage) {
  struct Case {
    std::string key;
    std::string start;     // starts the request and tracks it under key
    bool held;             // reaches the "held" handler, then `then` runs
    std::string then;      // gives it up
    Json expected;         // the outcome; a null message is not compared
  };
  const std::string neverAnswered =
      "Request 'drops' was never answered: its handler let the reply go without settling it";
  // The "handler text" case passes through two levels of escaping: four backslashes in the C++
  // source are two in the script and one in the string the handler throws. The expected message
  // has that one backslash, with the accented letter and the check mark as UTF-8 bytes.
  const std::vector<Case> cases{
      {"unknown", "track('unknown', tilvane.request('noSuchRequest', 1))", false, "",
       failure("unknown", R"(404 - Request unknown: "noSuchRequest")")},
      {"denied", "track('denied', tilvane.request('refuses'))", false, "", failure("denied", "not for this page")},
      {"handler", "track('handler', tilvane.request('throws', 'disk on fire'))", false, "",
       failure("handler", "disk on fire")},
      {"handler text", "track('handler text', tilvane.request('throws', 'caf\u00e9 \u2713 \"q\" \\\\'))", false, "",
       failure("handler", "caf\xC3\xA9 \xE2\x9C\x93 \"q\" \\")},
      {"internal", "track('internal', tilvane.request('drops'))", false, "", failure("internal", neverAnswered)},
      {"cancelled by the handler", "track('cancelled by the handler', tilvane.request('stopped'))", false, "",
       failure("cancelled", "the job was stopped")},
      {"timeout of the handler", "track('timeout of the handler', tilvane.request('gaveUp'))", false, "",
       failure("timeout", "the disk did not answer")},
      {"aborted",
       "window.controller = new AbortController();"
       "track('aborted', tilvane.request('held', 'x', {signal: controller.signal}))",
       true, "controller.abort()", failure("cancelled", "")},
      {"timed out", "track('timed out', tilvane.request('held', tilvane.options({timeout: 50})))", true, "",
       failure("timeout", "")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    pageValue(view, c.start + "; 0");
    std::optional<Reply> reply;
    std::atomic<int> cancels{0};
    if (c.held) {
      // Takes the parked reply before giving the request up, so the abort case has its cancel
      // callback in place first. The "timed out" case has no script to run, as its own 50 ms limit
      // ends it.
      reply = take();
      ASSERT_TRUE(reply);
      reply->onCancel([&] { cancels.fetch_add(1); });
      if (!c.then.empty()) pageValue(view, c.then + "; 0");
    }
    Json got = outcome(c.key);
    if (c.held) {
      // The page gave up first; the handler learns of it through its reply.
      EXPECT_TRUE(waitUntil([&] { return reply->cancelled(); }));
      EXPECT_EQ(cancels.load(), 1);
      // Cancelling does not settle the reply on the native side, so the handler's first answer is
      // still accepted, although the page has stopped waiting for it.
      EXPECT_TRUE(reply->resolve("too late"));
      // The page words these errors itself. The text is blanked to match the empty message in the
      // held cases, which leaves kind, type and status to compare.
      got.at("message") = "";
    }
    EXPECT_EQ(got, c.expected);
  }
  // The late answers went out before this one: they settled nothing there.
  pageValue(view, "track('after', tilvane.request('echoAndModify', 'z')); 0");
  // This request is sent after the late answers, so once it settles they have had their chance to
  // overwrite the two outcomes read again below.
  EXPECT_EQ(outcome("after"), (Json{{"text", "'z' modified by back-end"}}));
  EXPECT_EQ(outcome("aborted").at("kind"), "cancelled");
  EXPECT_EQ(outcome("timed out").at("kind"), "timeout");
}

TEST_F(ClientWindow, ProgressCallbacksRunInOrderBeforeTheRequestSettles) {
  pageValue(view,
            "window.seen = [];"
            "tilvane.request('held', 'job', {onProgress: (v) => seen.push(v)})"
            "  .then((text) => seen.push('settled: ' + text)); 0");
  std::optional<Reply> reply = take();
  ASSERT_TRUE(reply);
  // Covers zero, a fraction, non-ASCII text, an object and null, so that falsy values are shown to
  // reach the callback like the others.
  const Json values = Json::array({0, 0.25, "caf\xC3\xA9 \xE2\x9C\x93", Json{{"done", 3}, {"of", 4}}, nullptr});
  // Reports from a thread other than the test's. The join keeps the captured references valid and
  // means that everything has been sent before the polling starts.
  std::thread([&] {
    for (const Json& value : values) reply->progress(value);
    reply->resolve("finished");
  }).join();
  Json expected = values;
  expected.push_back("settled: finished");
  Json seen;
  EXPECT_TRUE(waitUntil([&] {
    seen = pageJson(view, "seen");
    // Waits for six entries, the five values and the settled line. Using >= lets a surplus entry
    // end the wait and then fail the comparison, where == could time out.
    return seen.size() >= expected.size();
  }));
  EXPECT_EQ(seen, expected);
}

// A handler that blocks its worker thread until the test lets it go.
class Gate {
 public:
  void open() {
    std::lock_guard lock(mutex_);
    // The gate never closes again, so a handler that reaches wait() after open() passes straight
    // through.
    open_ = true;
    changed_.notify_all();
  }
  bool wait() {
    std::unique_lock lock(mutex_);
    // Gives false after 15 seconds, so a test that fails before opening the gate does not block
    // the worker for good. The predicate also covers spurious wake-ups.
    return changed_.wait_for(lock, 15s, [&] { return open_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool open_ = false;
};

TEST_F(ClientWindow, TheWindowAnswersOthersWhileARequestWaitsOnAWorker) {
  // Shared with the handler, which stays registered and may hold the gate longer than this test
  // body does.
  auto gate = std::make_shared<Gate>();
  std::atomic<bool> working{false};
  add("slow", runInWorker(OneStringHandler([gate, &working](const std::string& value) {
        working = true;
        return gate->wait() ? "slow " + value : std::string("the test never opened the gate");
      })));
  pageValue(view,
            "track('slow', tilvane.request('slow', 'job'));"
            "tilvane.register('tick', (n) => { outcome['tick ' + n] = {text: 'tick'}; }); 0");
  // Goes on only once the handler is running on its worker. Otherwise the quick request might be
  // answered before there was anything to wait behind.
  ASSERT_TRUE(waitUntil([&] { return working.load(); }));

  pageValue(view, "track('quick', tilvane.request('echoAndModify', 'meanwhile')); 0");
  callJs("tick", "1");
  EXPECT_EQ(outcome("quick"), (Json{{"text", "'meanwhile' modified by back-end"}}));
  EXPECT_EQ(outcome("tick 1"), (Json{{"text", "tick"}}));
  // Still null after the other two have finished, which proves that they overtook the slow
  // request. This has to be read before the gate opens.
  EXPECT_EQ(pageJson(view, "outcome.slow || null"), Json());

  gate->open();
  EXPECT_EQ(outcome("slow"), (Json{{"text", "slow job"}}));
}

}  // namespace
}  // namespace tilvane::test
