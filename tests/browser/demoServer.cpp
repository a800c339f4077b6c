// The demo for the browser test: Client's handler, one that pushes into the
// page from native code, and a port from the command line so that parallel
// runs do not collide; --clock adds the demo's clock.
// Usage: browser_demo_server PORT [--clock]
#include <cstdlib>
#include <iostream>
#include <memory>
#include <string>

#include "../../app/demoClock.hpp"
#include "tilvane/tilvane.hpp"

int main(int argc, char** argv) {
  const bool withClock = argc == 3 && std::string(argv[2]) == "--clock";
  if (argc != 2 && !withClock) {
    std::cerr << "usage: " << argv[0] << " PORT [--clock]\n";
    return 2;
  }
  tilvane::add("echoAndModify", tilvane::OneStringHandler([](const std::string& value) {
                 std::cout << "From front-end: " << value << std::endl;
                 return "'" + value + "' modified by back-end";
               }));
  tilvane::add("pushToPage", tilvane::OneStringHandler([](const std::string& value) {
                 tilvane::callJs("showPush", value);
                 return std::string();
               }));

  std::unique_ptr<DemoClock> clock;
  if (withClock) clock = std::make_unique<DemoClock>();
  const auto& s = tilvane::tilvaneSettings;
  tilvane::setUseServer(true);
  tilvane::start("./web2/index.html", std::atoll(argv[1]), "localhost", s.title, s.width, s.height,
                 s.resizable, s.debug, true);
  return 0;
}
