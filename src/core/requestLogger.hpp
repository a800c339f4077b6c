#pragma once

#include <string_view>

namespace tilvane::requestLogger {

// Hands one recorded request (compact JSON) to the request logger, if any.
void record(std::string_view compactMessage);

}  // namespace tilvane::requestLogger
