// Loaded by the tests with ctypes: dispatches a request the way a renderer
// does, with a reply whose progress and outcome it records, so that a test
// sees exactly what reached the renderer and in which order.
//
//   int probe_dispatch(const char* json)           a probe number
//   const char* probe_events(int probe, int ms)    its events once settled, else ""
//   void probe_cancel(int probe)                   as the page's cancel does
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "tilvane/tilvane.hpp"

namespace {

struct Probe {
  std::mutex mutex;
  std::condition_variable settled;
  tilvane::Json events = tilvane::Json::array();
  bool done = false;
  std::function<void()> cancel;
};

std::mutex probesMutex;
std::map<int, std::shared_ptr<Probe>> probes;
int lastProbe = 0;

std::shared_ptr<Probe> find(int number) {
  std::lock_guard lock(probesMutex);
  const auto it = probes.find(number);
  return it == probes.end() ? nullptr : it->second;
}

}  // namespace

extern "C" {

__attribute__((visibility("default"))) int probe_dispatch(const char* json) {
  auto probe = std::make_shared<Probe>();
  int number = 0;
  {
    std::lock_guard lock(probesMutex);
    number = ++lastProbe;
    probes[number] = probe;
  }
  const tilvane::Json message = tilvane::Json::parse(json);
  tilvane::detail::ReplyReceiver receiver;
  receiver.settled = [probe](tilvane::ReplyOutcome outcome) {
    std::lock_guard lock(probe->mutex);
    if (outcome.resolved)
      probe->events.push_back({{"resolved", outcome.text}});
    else
      probe->events.push_back(
          {{"kind", tilvane::errorKindName(outcome.kind)}, {"message", outcome.message}});
    probe->done = true;
    probe->settled.notify_all();
  };
  receiver.progress = [probe](const tilvane::Json& value) {
    std::lock_guard lock(probe->mutex);
    probe->events.push_back({{"progress", value}});
  };
  tilvane::Reply reply = tilvane::detail::newReply(message.value("request", ""), std::move(receiver));
  probe->cancel = tilvane::detail::canceller(reply);
  tilvane::dispatchJsonRequest(message, std::move(reply));
  return number;
}

__attribute__((visibility("default"))) const char* probe_events(int number, int ms) {
  thread_local std::string text;
  text.clear();
  if (const auto probe = find(number)) {
    std::unique_lock lock(probe->mutex);
    if (probe->settled.wait_for(lock, std::chrono::milliseconds(ms), [&] { return probe->done; }))
      text = probe->events.dump();
  }
  return text.c_str();
}

__attribute__((visibility("default"))) void probe_cancel(int number) {
  if (const auto probe = find(number)) probe->cancel();
}
}
