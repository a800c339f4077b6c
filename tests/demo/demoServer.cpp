// The demo's long job and clock, served on the port given on the command
// line so that parallel test runs never collide.
// Usage: demo_job_server PORT
#include <cstdlib>
#include <iostream>

#include "../../app/demoClock.hpp"
#include "../../app/longJob.hpp"
#include "tilvane/tilvane.hpp"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: " << argv[0] << " PORT\n";
    return 2;
  }
  addLongJob();
  DemoClock clock;
  const auto& s = tilvane::tilvaneSettings;
  tilvane::setUseServer(true);
  tilvane::start("./web2/index.html", std::atoll(argv[1]), "localhost", s.title, s.width, s.height,
                 s.resizable, s.debug, true);
  return 0;
}
