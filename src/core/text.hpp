#pragma once

#include <string_view>

namespace tilvane {

// Blank, tab, line feed, carriage return, vertical tab, form feed only (or empty).
bool isBlank(std::string_view text);

}  // namespace tilvane
