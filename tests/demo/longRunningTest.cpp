// The long-running handlers the README shows, driven without a page: the
// demo's long job reports its progress in order and ends, or stops when it is
// cancelled; an ordinary handler moved to a worker runs off the caller's
// thread and fails as a thrown error does.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "../../app/longJob.hpp"
#include "tilvane/tilvane.hpp"

// An ordinary handler moved off the loop's thread in one line.
void addLineCount() {
  tilvane::add("lineCount", tilvane::runInWorker(tilvane::OneStringHandler([](const std::string& path) {
                 std::ifstream file(path);
                 if (!file) throw std::runtime_error("cannot open " + path);
                 std::string line;
                 int lines = 0;
                 while (std::getline(file, line)) ++lines;
                 return std::to_string(lines);
               })));
}

namespace {

using namespace std::chrono_literals;

// What the page would be told about one request, gathered from any thread.
class Recorder {
 public:
  tilvane::Reply reply(const std::string& request) {
    return tilvane::detail::newReply(request, tilvane::detail::ReplyReceiver{
                                       [this](tilvane::ReplyOutcome outcome) {
                                         std::lock_guard lock(mutex_);
                                         outcome_ = std::move(outcome);
                                         settledOn_ = std::this_thread::get_id();
                                         changed_.notify_all();
                                       },
                                       [this](const tilvane::Json& value) {
                                         std::lock_guard lock(mutex_);
                                         progress_.push_back(value.get<int>());
                                         changed_.notify_all();
                                       }});
  }
  // Waits (bounded) until `done` holds over the progress so far and the outcome.
  template <typename Done>
  bool waitUntil(Done done) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, 10s, [&] { return done(progress_, outcome_); });
  }
  std::vector<int> progress() {
    std::lock_guard lock(mutex_);
    return progress_;
  }
  tilvane::ReplyOutcome outcome() {
    std::lock_guard lock(mutex_);
    return *outcome_;
  }
  std::thread::id settledOn() {
    std::lock_guard lock(mutex_);
    return settledOn_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<int> progress_;
  std::optional<tilvane::ReplyOutcome> outcome_;
  std::thread::id settledOn_;
};

const tilvane::Json longJobRequest{{"request", "longJob"}, {"data", tilvane::Json::array()}};

bool settled(const std::vector<int>&, const std::optional<tilvane::ReplyOutcome>& o) { return o.has_value(); }

TEST(LongJob, ReportsEveryStepInOrderFromAnotherThreadThenResolves) {
  addLongJob();
  Recorder recorder;
  tilvane::dispatchJsonRequest(longJobRequest, recorder.reply("longJob"));
  // The handler returned at once: nothing is settled or reported yet.
  EXPECT_TRUE(recorder.progress().empty());

  ASSERT_TRUE(recorder.waitUntil(settled));
  std::vector<int> expected;
  for (int step = 1; step <= 30; ++step) expected.push_back(step * 100 / 30);
  EXPECT_EQ(recorder.progress(), expected);
  const auto outcome = recorder.outcome();
  EXPECT_TRUE(outcome.resolved) << outcome.message;
  EXPECT_EQ(outcome.text, "done in 30 steps");
  EXPECT_NE(recorder.settledOn(), std::this_thread::get_id());
}

TEST(LongJob, StopsSoonAfterItIsCancelledAndRejectsAsCancelled) {
  addLongJob();
  Recorder recorder;
  tilvane::Reply reply = recorder.reply("longJob");
  const auto cancel = tilvane::detail::canceller(reply);
  tilvane::dispatchJsonRequest(longJobRequest, std::move(reply));
  ASSERT_TRUE(recorder.waitUntil([](const std::vector<int>& p, const auto&) { return p.size() >= 3; }));
  cancel();

  ASSERT_TRUE(recorder.waitUntil(settled));
  const auto outcome = recorder.outcome();
  EXPECT_FALSE(outcome.resolved);
  EXPECT_STREQ(tilvane::errorKindName(outcome.kind), "cancelled");
  // It notices within one step of 100 ms; three reports came before.
  const auto reported = recorder.progress().size();
  EXPECT_GE(reported, 3u);
  EXPECT_LT(reported, 30u);
  EXPECT_EQ(outcome.message, "cancelled at step " + std::to_string(reported + 1));
}

TEST(LineCount, RunsOnAWorkerAndFailsAsAThrownErrorDoes) {
  addLineCount();
  const std::string path = testing::TempDir() + "lineCount.txt";
  std::ofstream(path) << "one\ntwo\nthree\n";
  // dispatchRequest waits on this thread until the worker has answered.
  EXPECT_EQ(tilvane::dispatchRequest("lineCount", tilvane::Json::array({path}).dump()), "3");

  Recorder recorder;
  tilvane::dispatchJsonRequest(tilvane::Json{{"request", "lineCount"}, {"data", {path + ".missing"}}},
                               recorder.reply("lineCount"));
  ASSERT_TRUE(recorder.waitUntil(settled));
  const auto outcome = recorder.outcome();
  EXPECT_FALSE(outcome.resolved);
  EXPECT_STREQ(tilvane::errorKindName(outcome.kind), "handler");
  EXPECT_NE(outcome.message.find("cannot open " + path + ".missing"), std::string::npos) << outcome.message;
  EXPECT_TRUE(outcome.exception) << "the thrown error travels with the outcome";
  EXPECT_NE(recorder.settledOn(), std::this_thread::get_id());
}

}  // namespace
