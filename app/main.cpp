// The demo: the handler "echoAndModify", a long job with progress and
// cancellation, a clock pushed into the page from a thread, then the page
// "./web2/index.html".
#include <exception>
#include <iostream>
#include <string>

#include "demoClock.hpp"
#include "longJob.hpp"
#include "tilvane/tilvane.hpp"

int main() try {
  tilvane::add("echoAndModify", tilvane::OneStringHandler([](const std::string& value) {
                 std::cout << "From front-end: " << value << std::endl;
                 return "'" + value + "' modified by back-end";
               }));
  addLongJob();

  DemoClock clock;
  const auto& s = tilvane::tilvaneSettings;
  tilvane::start("./web2/index.html", s.port, s.bindAddr, s.title, s.width, s.height, s.resizable,
                 s.debug, s.run);
  return 0;
} catch (const std::exception& e) {
  // An unreadable page or a port already in use ends the demo with a report.
  std::cerr << "Client: " << e.what() << std::endl;
  return 1;
}
