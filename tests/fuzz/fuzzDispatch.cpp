// Any text handed to the replay entry point is answered or refused with a
// warning; nothing escapes and nothing crashes.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzzSetup.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const bool ready = tilvane::fuzz::setUp();
  (void)ready;
  tilvane::dispatchCommandLineArg(std::string(reinterpret_cast<const char*>(data), size));
  return 0;
}
