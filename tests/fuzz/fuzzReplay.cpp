// Replaying an arbitrary file (with the request log on, appending to itself)
// ends, and every byte of it is read at most once.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <fstream>
#include <string>

#include "fuzzSetup.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const bool ready = [] {
    char dir[] = "/tmp/tilvane-fuzz-XXXXXX";
    if (!::mkdtemp(dir) || ::chdir(dir) != 0) return false;
    tilvane::fuzz::setUp();
    tilvane::fuzz::core().requestLog.enable();
    return true;
  }();
  if (!ready) return 0;
  {
    std::ofstream out("requests.log", std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  tilvane::replay::readAndParseJsonCmdFile(tilvane::fuzz::core().dispatch, "requests.log");
  return 0;
}
