#include "capi/boundary.hpp"

#include "tilvane/tilvane.hpp"

namespace tilvane::capi {

namespace {
thread_local std::string last;
}  // namespace

void clearLastError() noexcept { last.clear(); }
const char* lastError() noexcept { return last.c_str(); }

void reportCaught(const char* function, const char* what) noexcept {
  try {
    last = what;
    // Error texts may quote the input they refused, and that may be large.
    logMessage(5, std::string(function) + ": " + logPreview(what));
  } catch (...) {
    // Out of memory while reporting: the caller still gets its neutral value.
  }
}

}  // namespace tilvane::capi
