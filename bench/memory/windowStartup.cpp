// A window program built as applications are (libtilvane.so and the public
// header only), for windowStartup.sh: it shows PAGE, whose script asks for
// "ready" once loaded; the answer prints the milliseconds since PARENT_NS
// (CLOCK_MONOTONIC at the parent's spawn), the CPU time the process has used
// (less at the mercy of a loaded machine) and its resident memory, and stops.
//   windowStartup PAGE PARENT_NS
#include <sys/resource.h>
#include <time.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "tilvane/tilvane.hpp"

namespace {
long long monotonicNs() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return t.tv_sec * 1000000000LL + t.tv_nsec;
}
double cpuMs() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  const auto ms = [](const timeval& t) { return t.tv_sec * 1e3 + t.tv_usec / 1e3; };
  return ms(usage.ru_utime) + ms(usage.ru_stime);
}
long residentKb() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  return -1;
}
}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  const long long parentNs = std::atoll(argv[2]);
  tilvane::setLogLevel(7);
  tilvane::add("ready", tilvane::NoArgHandler([parentNs] {
                 std::fprintf(stderr, "result %.1f %.1f %ld\n", (monotonicNs() - parentNs) / 1e6,
                              cpuMs(), residentKb());
                 tilvane::stop();
                 return std::string();
               }));
  tilvane::setUseServer(false);
  tilvane::startDesktop(argv[1], "startup", 640, 480, true, false, true);
  return 0;
}
