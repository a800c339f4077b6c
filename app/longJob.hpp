// The demo's long job: three seconds of work that reports its progress ten
// times a second and stops when the page cancels it. It runs on a worker
// thread, so the loop keeps answering other requests and the clock keeps
// ticking meanwhile.
#pragma once

#include <chrono>
#include <string>
#include <thread>

#include "tilvane/tilvane.hpp"

inline void addLongJob() {
  tilvane::add("longJob", tilvane::DeferredHandler([](const tilvane::Json&, tilvane::Reply reply) {
    // This runs on the loop's thread: hand the work over and return at once.
    auto work = [reply] {
      constexpr int steps = 30;
      for (int step = 1; step <= steps; ++step) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        if (reply.cancelled()) {
          tilvane::logMessage(2, "Long job cancelled at step " + std::to_string(step));
          reply.reject(tilvane::ErrorKind::cancelled, "cancelled at step " + std::to_string(step));
          return;
        }
        reply.progress(step * 100 / steps);  // percent, to the page's onProgress
      }
      reply.resolve("done in " + std::to_string(steps) + " steps");
    };
    if (!tilvane::defaultWorkerPool()->post(work))
      reply.reject(tilvane::ErrorKind::internal, "too many long jobs at once");
  }));
}
