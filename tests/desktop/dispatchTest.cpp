// Cross-thread dispatch onto a real window's queue.
#include <algorithm>
#include <atomic>
#include <stdexcept>
#include <thread>
#include <vector>

#include "desktop/webview.hpp"
#include "desktopSupport.hpp"
#include "testSupport.hpp"

namespace tilvane::test {
namespace {

using webview::dispatch;
using webview::scheduledDrains;

using DispatchTest = WindowTest;

// The test body holds the GUI thread and does not iterate the main context until waitUntil, so the
// three outer posts gather in one queue before the first of them runs.
TEST_F(DispatchTest, PostsRunLaterInOrderInOneDrainPerEmptyQueue) {
  std::vector<int> order;
  std::vector<GSource*> drains;
  auto record = [&](int n) {
    order.push_back(n);
    // The source being dispatched stands for the drain: four equal pointers mean that one drain
    // ran all four closures.
    drains.push_back(g_main_current_source());
  };
  const auto before = scheduledDrains();
  dispatch(w, [&] {
    record(1);
    // Posts 2 and 3 already wait in the queue at this point, so the nested one lands behind them
    // and runs last.
    dispatch(w, [&] { record(4); });  // posted while the drain runs
  });
  dispatch(w, [&] { record(2); });
  dispatch(w, [&] { record(3); });
  EXPECT_TRUE(order.empty()) << "a post ran inside dispatch";
  // Three posts make one drain, as only the first of them met an empty queue.
  EXPECT_EQ(scheduledDrains() - before, 1u);

  ASSERT_TRUE(waitUntil([&] { return order.size() == 4; }));
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3, 4}));
  EXPECT_EQ(std::count(drains.begin(), drains.end(), drains.front()), 4) << "not one drain";
  EXPECT_EQ(scheduledDrains() - before, 1u);

  dispatch(w, [&] { record(5); });  // the queue was empty again
  EXPECT_EQ(scheduledDrains() - before, 2u);
  // The closure refers to locals of this test, so it must have run before the test returns.
  ASSERT_TRUE(waitUntil([&] { return order.size() == 5; }));
}

TEST_F(DispatchTest, PostsFromManyThreadsEachRunOnceOnTheGuiThreadWithConsecutiveIndices) {
  constexpr int threads = 8;
  constexpr int postsEach = 250;
  constexpr int total = threads * postsEach;
  const auto gui = std::this_thread::get_id();
  // Plain ints need no lock here: only the closures write them, and allOnGui checks that those
  // share one thread.
  std::vector<int> runs(total, 0);
  int ran = 0;
  bool allOnGui = true;
  std::vector<std::vector<std::int64_t>> indices(threads);

  std::vector<std::thread> posters;
  for (int t = 0; t < threads; ++t)
    posters.emplace_back([&, t] {
      for (int j = 0; j < postsEach; ++j) {
        const int slot = t * postsEach + j;
        // Each thread appends to its own inner vector, and the outer one never changes size, so
        // the posters do not race. The slot is copied, as it is gone by the time the closure runs;
        // t = 2 and j = 5 give slot 505 of 2000.
        indices[t].push_back(dispatch(w, [&, slot] {
          ++runs[slot];
          ++ran;
          allOnGui = allOnGui && std::this_thread::get_id() == gui;
        }));
      }
    });
  // Nothing drains the queue during the joins, so dispatch must return without waiting for its
  // closure.
  for (auto& p : posters) p.join();
  ASSERT_TRUE(waitUntil([&] { return ran == total; }));

  EXPECT_TRUE(allOnGui);
  EXPECT_TRUE(std::all_of(runs.begin(), runs.end(), [](int n) { return n == 1; }));
  std::vector<std::int64_t> all;
  for (auto& v : indices) all.insert(all.end(), v.begin(), v.end());
  std::sort(all.begin(), all.end());
  // The search stops at the first neighbours that are not one apart: 7, 7 for a duplicate or 7, 9
  // for a gap. The first index may be any number.
  EXPECT_EQ(std::adjacent_find(all.begin(), all.end(),
                               [](std::int64_t a, std::int64_t b) { return b != a + 1; }),
            all.end())
      << "indices are not distinct and consecutive";
}

TEST_F(DispatchTest, AFailingClosureIsLoggedAndTheDrainGoesOn) {
  struct Case {
    std::function<void()> fail;
    std::string logged;
  };
  // The int is no std::exception and has no message, so it needs a catch-all and a fixed text.
  const std::vector<Case> cases{
      {[] { throw std::runtime_error("closure failed on purpose"); },
       "ERROR closure failed on purpose"},
      {[] { throw 42; }, "ERROR a closure posted to the window failed with an unknown error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.logged);
    LogCapture log;
    std::vector<int> order;
    dispatch(w, [&] { order.push_back(1); });
    dispatch(w, c.fail);
    dispatch(w, [&] { order.push_back(3); });
    // Two entries are all that can come, as the failing closure records nothing; the 3 shows that
    // the drain outlived the throw.
    ASSERT_TRUE(waitUntil([&] { return order.size() == 2; }));
    EXPECT_EQ(order, (std::vector<int>{1, 3}));
    EXPECT_TRUE(log.contains(c.logged));
  }
}

}  // namespace
}  // namespace tilvane::test
