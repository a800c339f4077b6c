// Threads the library does not join outlive main: whatever they still do
// while the process exits must find the library's state in place.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "core/globals.hpp"
#include "core/json.hpp"
#include "core/logging.hpp"
#include "tilvane/tilvane.hpp"

namespace tilvane {
namespace {

using namespace std::chrono_literals;

class Shutdown : public ::testing::Test {
 protected:
  // A fresh process per case: no thread of an earlier test is forked along.
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

// Counts the rounds of the threads below; never destroyed, as they run on.
std::atomic<int>& rounds() {
  static auto* n = new std::atomic<int>(0);
  return *n;
}

void loopForever() {
  // Larger than a parser a thread keeps, so that every round starts a fresh
  // one, as the first request of a thread does.
  const std::string message =
      R"({"request":"getRequests","data":[")" + std::string(1100 * 1024, 'x') + R"("]})";
  for (;;) {
    TILVANE_LOG(Info, "still running");
    dispatchJsonRequest(parseJson(message));
    callJs("onTick", "x");
    ++rounds();
  }
}

TEST_F(Shutdown, LoggingDispatchingAndCallingIntoThePageGoOnWhileTheProcessExits) {
  EXPECT_EXIT(
      {
        alarm(20);  // an exit that waits for a handler ends by this signal instead
        if (!std::freopen("/dev/null", "w", stdout)) std::abort();
        for (int i = 0; i < 3; ++i) std::thread(loopForever).detach();
        // A handler still running on the default pool when main returns.
        defaultWorkerPool()->post(loopForever);
        for (int i = 0; i < 500 && rounds() < 100; ++i) std::this_thread::sleep_for(10ms);
        std::exit(rounds() >= 100 ? 0 : 2);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST_F(Shutdown, ARecordNoHandlerCanTakeGoesToStandardError) {
  EXPECT_EXIT(
      {
        logging::install(nullptr);  // as before the library's start-up
        logging::log(logging::Warn, "nobody listens yet");
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "WARN nobody listens yet\n");
}

}  // namespace
}  // namespace tilvane
