#include "capi/boundary.hpp"

#include "tilvane/tilvane.hpp"

namespace tilvane::capi {

void reportCaught(const char* function, const char* what) noexcept {
  try {
    logMessage(5, std::string(function) + ": " + what);
  } catch (...) {
    // Out of memory while reporting: the caller still gets its neutral value.
  }
}

}  // namespace tilvane::capi
