// tilvane in server mode for the benchmarks: the demo's echo (without its
// console line), a request that pushes N messages to every open page, and a
// served folder given on the command line.
//   bench_tilvane_server PORT INDEX_FILE [--quiet] [--connections=N]
// --quiet raises the log filter above debug, so the per-request DEBUG lines
// (the request body, "Sending <file>") are not written; --connections sets
// maxConnections (the idle-connection measurement opens thousands).
#include <cstdlib>
#include <iostream>
#include <string>

#include "tilvane/tilvane.hpp"

int main(int argc, char** argv) {
  if (argc < 3) {
    std::cerr << "usage: " << argv[0] << " PORT INDEX_FILE [--quiet]\n";
    return 2;
  }
  for (int i = 3; i < argc; ++i) {
    const std::string option = argv[i];
    if (option == "--quiet") tilvane::setLogLevel(2);  // info
    if (option.starts_with("--connections=")) tilvane::tilvaneSettings.maxConnections = std::atoll(option.c_str() + 14);
  }

  tilvane::add("echoAndModify", tilvane::OneStringHandler([](const std::string& value) {
                 return "'" + value + "' modified by back-end";
               }));
  tilvane::add("pushMany", tilvane::OneStringHandler([](const std::string& count) {
                 const int n = std::atoi(count.c_str());
                 for (int i = 0; i < n; ++i) tilvane::callFrontendJsEscaped("tick", std::to_string(i));
                 return std::string("pushed");
               }));
  tilvane::startHttpServer(argv[2], std::atoll(argv[1]), "127.0.0.1", true);
}
