// tilvane in server mode for the /ws request benchmark: the demo's echo
// (without its console line) over the served folder given.
//   bench_ws_server PORT INDEX_FILE [--silent]
// The log filter is at info, as bench_tilvane_server --quiet: no DEBUG line
// per POSTed body, but the "Received packet" line of each /ws message;
// --silent raises it above info, so that line is not written either.
#include <cstdlib>
#include <iostream>
#include <string>

#include "tilvane/tilvane.hpp"

int main(int argc, char** argv) {
  if (argc < 3) {
    std::cerr << "usage: " << argv[0] << " PORT INDEX_FILE [--silent]\n";
    return 2;
  }
  const bool silent = argc > 3 && std::string(argv[3]) == "--silent";
  tilvane::setLogLevel(silent ? 3 : 2);  // notice or info
  tilvane::add("echoAndModify", tilvane::OneStringHandler([](const std::string& value) {
                 return "'" + value + "' modified by back-end";
               }));
  tilvane::startHttpServer(argv[2], std::atoll(argv[1]), "127.0.0.1", true);
}
