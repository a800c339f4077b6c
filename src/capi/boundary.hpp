// The rule of the C interface: no C++ exception crosses into C. Every
// extern "C" body runs through `guarded`, which logs what it caught at ERROR
// level and returns the function's neutral value instead.
#pragma once

#include <cxxabi.h>

#include <exception>
#include <string>
#include <type_traits>
#include <utility>

namespace tilvane::capi {

// Logs what a C function caught and keeps it as the thread's last error.
void reportCaught(const char* function, const char* what) noexcept;
// The thread's last error: cleared as each C function starts.
void clearLastError() noexcept;
const char* lastError() noexcept;

template <class Body, class Result = std::invoke_result_t<Body>>
Result guarded(const char* function, Body&& body, Result neutral = Result()) {
  clearLastError();
  try {
    return std::forward<Body>(body)();
  } catch (abi::__forced_unwind&) {
    throw;  // thread cancellation must unwind to the end
  } catch (const std::exception& e) {
    reportCaught(function, e.what());
  } catch (...) {
    reportCaught(function, "unknown error");
  }
  return neutral;
}

template <class Body>
void guardedVoid(const char* function, Body&& body) {
  guarded(function, [&] {
    std::forward<Body>(body)();
    return 0;
  });
}

// Null counts as empty.
inline std::string text(const char* s) { return s ? std::string(s) : std::string(); }

}  // namespace tilvane::capi
