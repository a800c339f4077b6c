// Deferred handlers in the window: a request that waits for its answer
// leaves the window free for other requests and calls into the page.
#include <atomic>
#include <thread>

#include "rendererFixture.hpp"
#include "testSupport.hpp"

namespace tilvane::test {
namespace {

TEST_F(DeferredWindow, AWaitingRequestLeavesTheWindowFreeAndIsAnsweredFromAnotherThread) {
  clearPageLog();
  send(requestMessage(1, "held"));
  std::optional<Reply> reply = take();
  ASSERT_TRUE(reply);
  send(requestMessage(2, "echoAndModify", Json::array({"abc"})));
  callJs("tick", "1");
  // Request 1 is still held, so the first two entries must belong to request 2 and the call, in
  // the order they were sent.
  const Json before = pageLog(2);
  EXPECT_EQ(before.at(0).at("kind"), "apply");
  EXPECT_EQ(before.at(0).at("id"), 2);
  EXPECT_EQ(before.at(1), (Json{{"kind", "call"}, {"name", "tick"}, {"args", {"1"}}}));

  // The reply is settled off the main thread, and the join makes sure that has happened before the
  // log is awaited.
  std::thread([&] { reply->resolve("caf\xC3\xA9 later"); }).join();
  const Json after = pageLog(3);
  EXPECT_EQ(after.at(2).at("kind"), "apply");
  EXPECT_EQ(after.at(2).at("id"), 1);
  // The same encoding as an ordinary reply: one character per byte.
  EXPECT_EQ(after.at(2).at("codes"), Json::array({'c', 'a', 'f', 0xC3, 0xA9, ' ', 'l', 'a', 't', 'e', 'r'}));
}

TEST_F(DeferredWindow, FailuresRejectTheRequestAndAreLogged) {
  struct Case {
    std::function<void(const Reply&)> settle;
    std::string logged;
  };
  const std::vector<Case> cases{
      {[](const Reply& r) { r.reject(ErrorKind::handler, "disk on fire"); }, "ERROR disk on fire"},
      {[](const Reply& r) { r.fail(std::make_exception_ptr(std::runtime_error("thrown later"))); },
       "ERROR thrown later"},
      {[](const Reply&) {},
       "ERROR Request 'held' was never answered: its handler let the reply go without settling it"},
  };
  // Ids run from 11 to 13, so a late entry of an earlier case cannot pass for the current one.
  int id = 10;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.logged);
    LogCapture log;
    clearPageLog();
    send(requestMessage(++id, "held"));
    {
      // The reply has to go out of scope before the log is read. In the third case settle does
      // nothing, and it is the end of this block, dropping the reply, that causes the rejection.
      std::optional<Reply> reply = take();
      ASSERT_TRUE(reply);
      std::thread([&] { c.settle(*reply); }).join();
    }
    const Json entry = pageLog(1).at(0);
    // The whole entry is compared, so the page log shows just the kind and the id; the error text
    // is looked for in the captured log.
    EXPECT_EQ(entry, (Json{{"kind", "reject"}, {"id", id}}));
    EXPECT_TRUE(log.contains(c.logged));
  }
}

TEST_F(DeferredWindow, SettlingTwiceAnswersOnce) {
  LogCapture log;
  clearPageLog();
  send(requestMessage(5, "held"));
  std::optional<Reply> reply = take();
  ASSERT_TRUE(reply);
  EXPECT_TRUE(reply->resolve("first"));
  // The first settlement wins: the second returns false, changes nothing in the page and leaves
  // one warning.
  EXPECT_FALSE(reply->reject(ErrorKind::handler, "second"));
  send(requestMessage(6, "echoAndModify", Json::array({"x"})));  // answered after the first, in order
  const Json entries = pageLog(2);
  // A second answer to request 5 would have been sent ahead of the one to request 6 and would show
  // up among these entries.
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries.at(0).at("id"), 5);
  EXPECT_EQ(entries.at(0).at("text"), "first");
  EXPECT_EQ(entries.at(1).at("id"), 6);
  EXPECT_EQ(log.count("WARN Request 'held': its reply is already settled, this reject is ignored"), 1u);
}

TEST_F(DeferredWindow, AStopCancelsWhatWaits) {
  send(requestMessage(7, "held"));
  std::optional<Reply> reply = take();
  ASSERT_TRUE(reply);
  std::atomic<int> cancelled{0};
  // The test keeps the reply beyond the stop, so the callback, the cancelled state and the late
  // resolve are all checked on a reply that outlives its window.
  reply->onCancel([&] { cancelled.fetch_add(1); });
  stopDesktop();
  EXPECT_TRUE(waitForRelease());
  EXPECT_TRUE(reply->cancelled());
  EXPECT_EQ(cancelled.load(), 1);
  reply->resolve("too late");  // reaches no window, harms nothing
}

}  // namespace
}  // namespace tilvane::test
