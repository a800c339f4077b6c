// Registers a handler, asks it once, and says which libtilvane it runs on.
#include <fstream>
#include <iostream>
#include <string>

#include <tilvane/tilvane.hpp>

int main() {
  tilvane::add("twice", tilvane::OneStringHandler([](const std::string& v) { return v + v; }));
  const std::string reply = tilvane::dispatchRequest("twice", "[\"ab\"]");
  std::cout << "reply: " << reply << "\n";

  std::ifstream maps("/proc/self/maps");
  for (std::string line; std::getline(maps, line);)
    if (line.find("libtilvane.so") != std::string::npos) {
      std::cout << "library: " << line.substr(line.find('/')) << "\n";
      break;
    }
  return reply == "abab" ? 0 : 1;
}
