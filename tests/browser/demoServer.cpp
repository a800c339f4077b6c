// The demo for the browser test: Client's handler, one that pushes into the
// page from native code, and a port from the command line so that parallel
// runs do not collide.  Usage: browser_demo_server PORT
#include <cstdlib>
#include <iostream>
#include <string>

#include "tilvane/tilvane.hpp"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: " << argv[0] << " PORT\n";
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

  const auto& s = tilvane::tilvaneSettings;
  tilvane::setUseServer(true);
  tilvane::start("./web2/index.html", std::atoll(argv[1]), "localhost", s.title, s.width, s.height,
                 s.resizable, s.debug, true);
  return 0;
}
