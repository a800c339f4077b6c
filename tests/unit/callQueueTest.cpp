// The one queue in front of both renderers, with renderers that only record
// what reaches them; and the fault it mends, with a real server loop.
#include <gtest/gtest.h>

#include <atomic>
#include <sstream>
#include <thread>

#include "../server/serverTestSupport.hpp"
#include "core/callQueue.hpp"
#include "core/globals.hpp"

namespace tilvane::test {
namespace {

// Appends "<room>:<function>(<args>)" for every call delivered to it.
class RecordingRoom final : public PageRoom {
 public:
  RecordingRoom(char name, std::shared_ptr<std::vector<std::string>> log)
      : name_(name), log_(std::move(log)) {}
  void callFrontendJsEscaped(const std::string& functionName, const std::string& argsString) override {
    log_->push_back(std::string(1, name_) + ":" + functionName + "(" + argsString + ")");
  }

 private:
  char name_;
  std::shared_ptr<std::vector<std::string>> log_;
};

struct QueueCase {
  const char* what;
  std::int64_t bound;
  // One step per word: "s.f" / "d.f" call f for the server / the window,
  // "s+" / "d+" that room's page is ready, "s-" / "d-" it is gone.
  const char* steps;
  const char* delivered;  // what the rooms received, in order, blank-separated
  int warnings;           // bursts of calls dropped past the bound
};

TEST(CallQueue, DeliversInOrderToTheFirstRoomWhosePageIsReady) {
  const QueueCase cases[] = {
      {"a ready room takes calls at once", 8, "s+ s.a s.b", "s:a(1) s:b(2)", 0},
      {"calls before the page wait for it, then later ones follow", 8, "d.a d.b d+ d.c",
       "d:a(1) d:b(2) d:c(3)", 0},
      // The program called before start, in the mode the flag then named;
      // start fell back to the server.
      {"calls for the window go to the server when its page comes first", 8, "d.a d.b s+ s.c",
       "s:a(1) s:b(2) s:c(3)", 0},
      {"and the other way round", 8, "s.a d+ s.b", "d:a(1)", 0},
      {"a room that is gone makes calls wait again", 8, "s+ s.a s- s.b s.c s+",
       "s:a(1) s:b(2) s:c(3)", 0},
      {"past the bound the oldest go, with one warning", 2, "d.a d.b d.c d.d d+", "d:c(3) d:d(4)", 1},
      {"each burst of drops warns once", 1, "d.a d.b d.c d+ d- d.d d.e d+",
       "d:c(3) d:e(5)", 2},
      {"a bound of 0 keeps none", 0, "d.a d.b d+ d.c", "d:c(3)", 0},
      {"a negative bound keeps none", -1, "d.a d+", "", 0},
      {"a call for a ready room takes the waiting ones along first", 8, "s+ d.a s.b",
       "s:a(1) s:b(2)", 0},
  };
  const TilvaneSettings saved = tilvaneSettings;
  for (const QueueCase& c : cases) {
    SCOPED_TRACE(c.what);
    tilvaneSettings.maxQueuedCalls = c.bound;
    auto log = std::make_shared<std::vector<std::string>>();
    CallQueue queue;
    queue.wire(CallQueue::server, std::make_unique<RecordingRoom>('s', log));
    queue.wire(CallQueue::desktop, std::make_unique<RecordingRoom>('d', log));
    LogCapture capture;
    std::istringstream steps(c.steps);
    int calls = 0;
    for (std::string step; steps >> step;) {
      const auto room = step[0] == 's' ? CallQueue::server : CallQueue::desktop;
      if (step[1] == '+') queue.pageReady(room);
      else if (step[1] == '-') queue.pageGone(room);
      else queue.call(room, step.substr(2), std::to_string(++calls));
    }
    std::string delivered;
    for (const auto& entry : *log) delivered += (delivered.empty() ? "" : " ") + entry;
    EXPECT_EQ(delivered, c.delivered);
    int warnings = 0;
    for (const auto& line : capture.lines())
      warnings += line.starts_with("WARN no page is ready and ") && line.find("dropping the oldest") != std::string::npos;
    EXPECT_EQ(warnings, c.warnings);
    // Each burst is counted when a page takes what is left.
    int counted = 0;
    for (const auto& line : capture.lines())
      counted += line.starts_with("INFO a page is ready: it receives the ") &&
                 line.ends_with(" older ones were dropped");
    EXPECT_EQ(counted, c.warnings);
  }
  tilvaneSettings = saved;
}

// A call made from another thread while the page becomes ready must not
// overtake the ones that waited for it, nor get lost between the two.
TEST(CallQueue, CallsFromAnotherThreadKeepTheirOrderAcrossThePageBecomingReady) {
  const TilvaneSettings saved = tilvaneSettings;
  constexpr int total = 2000;
  tilvaneSettings.maxQueuedCalls = total;
  auto log = std::make_shared<std::vector<std::string>>();
  CallQueue queue;
  queue.wire(CallQueue::desktop, std::make_unique<RecordingRoom>('d', log));
  std::atomic<int> made{0};
  std::thread caller([&] {
    for (int i = 0; i < total; ++i) {
      queue.call(CallQueue::desktop, "f", std::to_string(i));
      made.store(i + 1);
    }
  });
  ASSERT_TRUE(eventually([&] { return made.load() >= total / 4; }));
  queue.pageReady(CallQueue::desktop);
  caller.join();
  ASSERT_EQ(log->size(), static_cast<std::size_t>(total));
  for (int i = 0; i < total; ++i) ASSERT_EQ((*log)[i], "d:f(" + std::to_string(i) + ")");
  EXPECT_EQ(queue.waiting(), 0u);
  tilvaneSettings = saved;
}

// The fault as a program meets it: a call made in desktop mode before start,
// then the process serves instead (no display); the server's first page must
// still receive it.
TEST(CallQueue, ACallMadeForTheWindowReachesTheServersFirstPage) {
  const TilvaneSettings saved = tilvaneSettings;
  ServedFolder folder;
  setUseServer(false);
  callJs("early", "made before start");
  ServerThread server(folder.indexFile());
  WsClient page(server.port());
  // Behind any that an earlier test left waiting, which the bound limits.
  const std::string early = R"({"function":"early","args":["made before start"]})";
  std::string received;
  for (std::int64_t i = 0; i <= tilvaneSettings.maxQueuedCalls && received != early; ++i) received = page.read();
  EXPECT_EQ(received, early);
  page.close();
  server.stop();
  tilvaneSettings = saved;
}

}  // namespace
}  // namespace tilvane::test
