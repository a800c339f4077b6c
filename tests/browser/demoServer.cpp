// The demo for the browser test: Client's handler, one that pushes into the
// page from native code, and a port from the command line so that parallel
// runs do not collide; --clock adds the demo's clock. For the error shape:
// handlers that fail in each way, one that reports progress from a thread,
// one that never answers but says when it is cancelled, and one that stops
// the server.
// Usage: browser_demo_server PORT [--clock]
#include <chrono>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <string>
#include <thread>

#include "../../app/demoClock.hpp"
#include "tilvane/tilvane.hpp"

int main(int argc, char** argv) {
  const bool withClock = argc == 3 && std::string(argv[2]) == "--clock";
  if (argc != 2 && !withClock) {
    std::cerr << "usage: " << argv[0] << " PORT [--clock]\n";
    return 2;
  }
  // The program's own first line: anything the log shows before it came
  // from the library before the program could set anything up.
  std::cout << "browser demo server: port " << argv[1] << std::endl;
  tilvane::add("echoAndModify", tilvane::OneStringHandler([](const std::string& value) {
                 std::cout << "From front-end: " << value << std::endl;
                 return "'" + value + "' modified by back-end";
               }));
  tilvane::add("pushToPage", tilvane::OneStringHandler([](const std::string& value) {
                 tilvane::callJs("showPush", value);
                 return std::string();
               }));

  tilvane::add("stopServer", tilvane::NoArgHandler([] {
                 tilvane::stop();
                 return std::string("stopping");
               }));

  tilvane::add("fail", tilvane::NoArgHandler([]() -> std::string { throw std::runtime_error("disk on fire"); }));
  tilvane::add("deny", tilvane::NoArgHandler([]() -> std::string {
                 throw tilvane::ReqDeniedException("not for this page");
               }));
  tilvane::add("drop", tilvane::DeferredHandler([](const tilvane::Json&, tilvane::Reply) {}));
  tilvane::add("progress", tilvane::DeferredHandler([](const tilvane::Json&, tilvane::Reply reply) {
                 std::thread([reply] {
                   for (int step = 1; step <= 3; ++step) {
                     std::this_thread::sleep_for(std::chrono::milliseconds(5));
                     reply.progress(tilvane::Json{{"step", step}});
                   }
                   reply.resolve("finished");
                 }).detach();
               }));
  tilvane::add("slow", tilvane::DeferredHandler([](const tilvane::Json& data, tilvane::Reply reply) {
                 // Kept by its own cancel callback until the page gives it up.
                 const std::string name = tilvane::parseAny(data.at(0));
                 reply.onCancel([reply, name] {
                   std::cout << "cancelled: " << name << std::endl;
                   reply.reject(tilvane::ErrorKind::cancelled, "given up");
                 });
               }));

  std::unique_ptr<DemoClock> clock;
  if (withClock) clock = std::make_unique<DemoClock>();
  const auto& s = tilvane::tilvaneSettings;
  tilvane::setUseServer(true);
  tilvane::start("./web2/index.html", std::atoll(argv[1]), "localhost", s.title, s.width, s.height,
                 s.resizable, s.debug, true);
  return 0;
}
