// The reply object and the deferred handler form: settled from other
// threads, twice, never; progress in order; cancellation; worker threads.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <latch>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "core/globals.hpp"
#include "core/requestMap.hpp"
#include "testSupport.hpp"

namespace tilvane {
namespace {

using namespace std::chrono_literals;

// Polls `done` for up to five seconds.
template <class Done>
bool eventually(Done done) {
  // 500 rounds of 10 ms make the five seconds; the check after the loop covers the last sleep.
  for (int i = 0; i < 500; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return done();
}

// What a renderer's receiver sees, with a bounded wait for the outcome.
struct Recorder {
  // Kept apart behind a shared_ptr that the receiver's callbacks also hold, so an outcome arriving
  // from another thread still finds it after the Recorder is gone. The mutex guards the three
  // lists.
  struct Shared {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<ReplyOutcome> outcomes;
    std::vector<Json> progress;
    std::vector<std::thread::id> settledOn;
  };
  std::shared_ptr<Shared> shared = std::make_shared<Shared>();

  detail::ReplyReceiver receiver() const {
    return {[s = shared](ReplyOutcome outcome) {
              std::lock_guard lock(s->mutex);
              s->outcomes.push_back(std::move(outcome));
              s->settledOn.push_back(std::this_thread::get_id());
              s->changed.notify_all();
            },
            [s = shared](const Json& value) {
              std::lock_guard lock(s->mutex);
              s->progress.push_back(value);
            }};
  }
  Reply reply(const std::string& request = "job") const { return detail::newReply(request, receiver()); }

  // Waits at most five seconds and returns the first outcome, or nothing on a timeout. The outcome
  // stays in the list, so repeated calls give the same one, and one that came before the call is
  // found at once.
  std::optional<ReplyOutcome> waitForOutcome() const {
    std::unique_lock lock(shared->mutex);
    if (!shared->changed.wait_for(lock, 5s, [&] { return !shared->outcomes.empty(); })) return {};
    return shared->outcomes.front();
  }
  std::size_t outcomeCount() const {
    std::lock_guard lock(shared->mutex);
    return shared->outcomes.size();
  }
  std::vector<Json> progress() const {
    std::lock_guard lock(shared->mutex);
    return shared->progress;
  }
};

TEST(Reply, SettledOnAnotherThreadReachesTheReceiverThere) {
  Recorder rec;
  std::thread::id worker;
  {
    Reply reply = rec.reply();
    std::thread t([reply] { reply.resolve("done"); });
    // Read before join, after which the thread object no longer has an id.
    worker = t.get_id();
    t.join();
  }
  const auto outcome = rec.waitForOutcome();
  ASSERT_TRUE(outcome);
  EXPECT_TRUE(outcome->resolved);
  EXPECT_EQ(outcome->text, "done");
  EXPECT_EQ(rec.shared->settledOn.front(), worker);
}

// Every way of settling a second time is ignored with exactly one WARN line.
TEST(Reply, SecondSettleIsIgnoredWithOneWarning) {
  struct Case {
    const char* name;
    // Settles once more and passes on whether that was accepted.
    std::function<bool(const Reply&)> second;
    const char* how;
  };
  const Case cases[] = {
      {"resolve", [](const Reply& r) { return r.resolve("again"); }, "resolve"},
      {"reject", [](const Reply& r) { return r.reject(ErrorKind::handler, "late"); }, "reject"},
      {"fail", [](const Reply& r) { return r.fail(std::make_exception_ptr(std::runtime_error("x"))); },
       "failure"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new capture per case, so the count below sees one warning and not those of earlier cases.
    test::LogCapture log;
    Recorder rec;
    Reply reply = rec.reply("twice");
    EXPECT_TRUE(reply.resolve("first"));
    EXPECT_FALSE(c.second(reply));
    EXPECT_TRUE(reply.settled());
    EXPECT_EQ(rec.outcomeCount(), 1u);
    EXPECT_EQ(rec.waitForOutcome()->text, "first");
    const std::string warning = std::string("WARN Request 'twice': its reply is already settled, this ") +
                                c.how + " is ignored";
    EXPECT_EQ(log.count(warning), 1u) << warning;
  }
}

// Racing settles from several threads: exactly one wins.
TEST(Reply, ConcurrentSettlesDeliverOnce) {
  Recorder rec;
  std::atomic<int> winners{0};
  {
    Reply reply = rec.reply();
    // Holds the eight threads until the last has arrived, so that their resolve calls collide as
    // closely as possible.
    std::latch go(8);
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i)
      threads.emplace_back([&, reply, i] {
        go.arrive_and_wait();
        // resolve returns true to the one caller whose answer is delivered.
        if (reply.resolve(std::to_string(i))) winners.fetch_add(1);
      });
    for (auto& t : threads) t.join();
  }
  EXPECT_EQ(winners.load(), 1);
  EXPECT_EQ(rec.outcomeCount(), 1u);
}

TEST(Reply, LastHandleGoneUnsettledRejectsAsInternal) {
  test::LogCapture log;
  Recorder rec;
  {
    Reply reply = rec.reply("forgotten");
    Reply copy = reply;  // a copy alone does not settle anything
    { Reply another = copy; }
    // reply and copy are still alive here; the outcome comes when both go at the closing brace.
    EXPECT_EQ(rec.outcomeCount(), 0u);
  }
  const auto outcome = rec.waitForOutcome();
  ASSERT_TRUE(outcome);
  EXPECT_FALSE(outcome->resolved);
  EXPECT_EQ(outcome->kind, ErrorKind::internal);
  EXPECT_EQ(outcome->message,
            "Request 'forgotten' was never answered: its handler let the reply go without settling it");
  EXPECT_TRUE(log.contains("ERROR " + outcome->message));
  EXPECT_EQ(rec.outcomeCount(), 1u);

  // A settled reply that goes away says nothing more.
  Recorder settledRec;
  { settledRec.reply().reject(ErrorKind::handler, "no"); }
  EXPECT_EQ(settledRec.outcomeCount(), 1u);
  EXPECT_EQ(settledRec.waitForOutcome()->kind, ErrorKind::handler);
}

TEST(Reply, ProgressArrivesInOrderAndNeverAfterTheOutcome) {
  Recorder rec;
  {
    Reply reply = rec.reply();
    std::thread t([reply] {
      for (int i = 0; i < 100; ++i) reply.progress(Json{{"percent", i}});
      reply.resolve("done");
      // Sent after the outcome and dropped: the size of 100 below would be 101 otherwise.
      reply.progress(Json{{"percent", 100}});
    });
    t.join();
  }
  const auto progress = rec.progress();
  ASSERT_EQ(progress.size(), 100u);
  for (int i = 0; i < 100; ++i) EXPECT_EQ(progress[i]["percent"], i);
}

TEST(Reply, CancelSetsTheFlagAndRunsTheCallbackOnce) {
  Recorder rec;
  Reply reply = rec.reply();
  const auto cancel = detail::canceller(reply);
  std::atomic<int> calls{0};
  reply.onCancel([&] { calls.fetch_add(1); });
  EXPECT_FALSE(reply.cancelled());
  std::thread t(cancel);
  t.join();
  cancel();
  EXPECT_TRUE(reply.cancelled());
  EXPECT_EQ(calls.load(), 1);
  // Registered after the fact: runs at once.
  std::atomic<int> late{0};
  reply.onCancel([&] { late.fetch_add(1); });
  EXPECT_EQ(late.load(), 1);
  // Cancelling does not answer the request; its handler still does.
  EXPECT_FALSE(reply.settled());
  EXPECT_TRUE(reply.reject(ErrorKind::cancelled, "stopped"));
}

TEST(Reply, CancellerDoesNotKeepTheRequestOpen) {
  Recorder rec;
  std::function<void()> cancel;
  { cancel = detail::canceller(rec.reply()); }
  ASSERT_TRUE(rec.waitForOutcome());
  EXPECT_EQ(rec.waitForOutcome()->kind, ErrorKind::internal);
  cancel();  // harmless once the request is over
}

TEST(Reply, FailTakesTheKindFromTheError) {
  struct Case {
    std::exception_ptr error;
    ErrorKind kind;
    const char* message;
  };
  // The kind comes from the exception's type, the message from its what(). An int has neither, so
  // it gets a fixed text and is delivered as a std::exception.
  const Case cases[] = {
      {std::make_exception_ptr(ReqUnknownException("404 - Request unknown")), ErrorKind::unknownRequest,
       "404 - Request unknown"},
      {std::make_exception_ptr(ReqDeniedException("403 - Token expired")), ErrorKind::denied,
       "403 - Token expired"},
      {std::make_exception_ptr(ServerException("too few")), ErrorKind::handler, "too few"},
      {std::make_exception_ptr(std::runtime_error("disk on fire")), ErrorKind::handler, "disk on fire"},
      {std::make_exception_ptr(42), ErrorKind::handler, "the request handler failed with an unknown error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    Recorder rec;
    // fail settles the request before the temporary reply goes, so the never-answered rejection
    // does not step in.
    rec.reply().fail(c.error);
    const auto outcome = rec.waitForOutcome();
    ASSERT_TRUE(outcome);
    EXPECT_EQ(outcome->kind, c.kind);
    EXPECT_EQ(outcome->message, c.message);
    // The renderers rethrow it into their error mapping, which knows only
    // std::exception kinds.
    ASSERT_TRUE(outcome->exception);
    try {
      std::rethrow_exception(outcome->exception);
    } catch (const std::exception& e) {
      EXPECT_STREQ(e.what(), c.message);
    } catch (...) {
      ADD_FAILURE() << "not a std::exception";
    }
  }
}

class DeferredDispatch : public ::testing::Test {
 protected:
  void TearDown() override {
    for (const char* name : {"later", "throws", "plain", "never"}) tilvaneVars->registry.erase(name);
  }
};

TEST_F(DeferredDispatch, AnswersFromAnotherThreadThroughTheRegistry) {
  std::vector<std::thread> threads;
  add("later", DeferredHandler([&](const Json& data, Reply reply) {
        threads.emplace_back([reply, text = data.at(0).get<std::string>()] { reply.resolve(text + "!"); });
      }),
      "string");
  {
    Recorder rec;
    dispatchJsonRequest(Json::parse(R"({"request":"later","data":["hi"]})"), rec.reply());
    const auto outcome = rec.waitForOutcome();
    ASSERT_TRUE(outcome);
    EXPECT_EQ(outcome->text, "hi!");
  }
  // The synchronous callers wait for it on their own thread.
  EXPECT_EQ(dispatchRequest("later", R"(["sync"])"), "sync!");
  for (auto& t : threads) t.join();
  EXPECT_NE(tilvaneVars->registry.listing().find(R"(["later","string"])"), std::string::npos);
}

// Every outcome of the one-argument dispatch, for ordinary and deferred
// handlers alike; the error is the one the renderers map.
TEST_F(DeferredDispatch, EveryErrorRejectsTheReply) {
  add("plain", OneStringHandler([](const std::string& v) { return "<" + v + ">"; }));
  add("throws", DeferredHandler([](const Json&, Reply) { throw std::runtime_error("disk on fire"); }));
  add("never", DeferredHandler([](const Json&, Reply) {}));
  struct Case {
    const char* message;
    bool resolved;
    const char* text;  // reply text, or the error's message
    ErrorKind kind;
  };
  const std::string never = "Request 'never' was never answered: its handler let the reply go without settling it";
  const Case cases[] = {
      {R"({"request":"plain","data":["a"]})", true, "<a>", {}},
      {R"({"request":"getGlobalToken"})", true, R"({"useGlobalToken":true})", {}},
      {R"({"request":"plain","data":[]})", false, "Called request 'plain' needs to contain at least 1 argument",
       ErrorKind::handler},
      {R"({"request":"nobody","data":[]})", false, R"(404 - Request unknown: "nobody")", ErrorKind::unknownRequest},
      {R"({"request":"throws","data":[]})", false, "disk on fire", ErrorKind::handler},
      {R"({"request":"never","data":[]})", false, never.c_str(), ErrorKind::internal},
      {R"({"request":"plain"})", false, nullptr, ErrorKind::internal},
      {R"(["request"])", false, nullptr, ErrorKind::internal},
  };
  const bool savedToken = tilvaneSettings.useGlobalToken;
  tilvaneSettings.useGlobalToken = true;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    Recorder rec;
    const Json message = Json::parse(c.message);
    const bool named = message.is_object() && message.contains("request");
    dispatchJsonRequest(message, rec.reply(named ? message["request"].get<std::string>() : ""));
    ASSERT_EQ(rec.outcomeCount(), 1u);  // settled before the dispatch returned
    const ReplyOutcome outcome = *rec.waitForOutcome();
    EXPECT_EQ(outcome.resolved, c.resolved);
    if (c.resolved) {
      EXPECT_EQ(outcome.text, c.text);
      continue;
    }
    EXPECT_EQ(outcome.kind, c.kind);
    if (c.text) EXPECT_EQ(outcome.message, c.text);
  }
  tilvaneSettings.useGlobalToken = savedToken;
  // The synchronous form raises what a failed deferred handler reported.
  EXPECT_THROW(dispatchRequest("throws", "[]"), std::runtime_error);
  try {
    dispatchRequest("never", "[]");
    ADD_FAILURE() << "no error";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(e.what(), never);
  }
}

TEST(WorkerPool, RunsOrdinaryHandlersOffTheCallingThread) {
  // Two threads and a queue of 16 places.
  auto pool = std::make_shared<WorkerPool>(2, 16);
  const auto caller = std::this_thread::get_id();
  std::atomic<bool> offThread{true};
  // runInWorker wraps an ordinary handler into a deferred one: it returns to its caller, and the
  // handler runs on a thread of the pool and settles the reply there.
  const DeferredHandler twice = runInWorker(TwoStringHandler([&](const std::string& a, const std::string& b) {
                                              if (std::this_thread::get_id() == caller) offThread = false;
                                              return a + b;
                                            }),
                                            pool);
  struct Case {
    const char* data;
    bool resolved;
    const char* text;
  };
  const Case cases[] = {
      {R"(["a","b"])", true, "ab"},
      {R"(["a"])", false, "Called request 'job' contains less than 2 arguments"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.data);
    Recorder rec;
    twice(Json::parse(c.data), rec.reply());
    const auto outcome = rec.waitForOutcome();
    ASSERT_TRUE(outcome);
    EXPECT_EQ(outcome->resolved, c.resolved);
    // The second row throws in the worker and arrives as a rejection, so its text is in message,
    // not in text.
    EXPECT_EQ(c.resolved ? outcome->text : outcome->message, c.text);
    EXPECT_NE(rec.shared->settledOn.front(), caller);
  }
  EXPECT_TRUE(offThread.load());
}

TEST(WorkerPool, CancelledBeforeItsTurnAndFullQueueAreRejected) {
  auto pool = std::make_shared<WorkerPool>(1, 1);
  std::mutex gate;
  std::unique_lock hold(gate);
  std::atomic<int> ran{0};
  const DeferredHandler blocked = runInWorker(NoArgHandler([&] {
                                                ran.fetch_add(1);
                                                std::lock_guard wait(gate);
                                                return std::string("ran");
                                              }),
                                              pool);
  Recorder first, queued, refused;
  blocked(Json::array(), first.reply());  // occupies the one thread
  ASSERT_TRUE(eventually([&] { return ran.load() == 1; }));
  Reply waiting = queued.reply();
  blocked(Json::array(), waiting);          // the one queue place
  blocked(Json::array(), refused.reply());  // no place left
  const auto refusal = refused.waitForOutcome();
  ASSERT_TRUE(refusal);
  EXPECT_EQ(refusal->kind, ErrorKind::internal);
  EXPECT_EQ(refusal->message, "Request 'job' was refused: too many requests wait for a worker");

  detail::canceller(waiting)();
  hold.unlock();
  const auto cancelled = queued.waitForOutcome();
  ASSERT_TRUE(cancelled);
  EXPECT_EQ(cancelled->kind, ErrorKind::cancelled);
  EXPECT_EQ(first.waitForOutcome()->text, "ran");
  EXPECT_EQ(ran.load(), 1);
}

}  // namespace
}  // namespace tilvane
