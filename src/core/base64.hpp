#pragma once

#include <string>
#include <string_view>

namespace tilvane::base64 {

// RFC 4648, standard alphabet, "=" padding, no line breaks.
std::string encode(std::string_view bytes);
// Accepts the standard and the URL-safe alphabet ("-", "_"), with or without
// padding. Throws std::invalid_argument on any other character.
std::string decode(std::string_view text);

}  // namespace tilvane::base64
