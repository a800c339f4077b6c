// Any bytes, as one client's stream of one or more HTTP requests, through
// the real connection code: answered or refused, never a crash or a hang.
#include "fuzzServer.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  tilvane::fuzz::serveBytes({}, data, size);
  return 0;
}
