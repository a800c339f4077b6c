// The demo's push: a thread of its own calls the page's showPush with the
// time, once a second, so the page shows both directions of the bridge.
#pragma once

#include <chrono>
#include <condition_variable>
#include <ctime>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>

#include "tilvane/tilvane.hpp"

class DemoClock {
 public:
  DemoClock() : thread_([](std::stop_token stopping) { tick(stopping); }) {}

 private:
  static void tick(std::stop_token stopping) {
    std::mutex mutex;
    std::condition_variable_any woken;
    std::unique_lock lock(mutex);
    // Pushes made before the window or the first page exist wait for it (up
    // to tilvaneSettings.maxQueuedCalls) and arrive in order when it comes.
    while (!stopping.stop_requested()) {
      std::time_t now = std::time(nullptr);
      char text[16];
      std::strftime(text, sizeof text, "%H:%M:%S", std::localtime(&now));
      tilvane::callJs("showPush", text);
      // Wakes at once when the clock is stopped.
      woken.wait_for(lock, stopping, std::chrono::seconds(1), [] { return false; });
    }
  }

  std::jthread thread_;  // stopped and joined first when the clock goes
};
