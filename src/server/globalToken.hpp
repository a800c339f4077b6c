// The rotating global token: a ring of three random 32-byte tokens, one slot
// per minute of the local clock, issued with every answered request and
// checked on every request while `useGlobalToken` is on.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <boost/beast/http/fields.hpp>

namespace tilvane::globalToken {

using TokenBytes = std::array<std::uint8_t, 32>;
using TimePoint = std::chrono::system_clock::time_point;
// Tests pass their own clock; the server uses the system clock.
using Clock = std::function<TimePoint()>;

struct Token {
  TokenBytes token{};
  TimePoint generated{};
  // The text form of `textOf`, made when first needed; stale once `token`
  // differs from `textOf`. Shared with the replies that carry it.
  mutable std::shared_ptr<const std::string> text;
  mutable TokenBytes textOf{};
};

struct TokenRing {
  std::array<Token, 3> tokens;
  Clock clock;
};

using GlobalTokens = std::shared_ptr<TokenRing>;

// Every slot starts five minutes old, so each is drawn afresh on first use.
GlobalTokens init(Clock clock = std::chrono::system_clock::now);

// ((minute * 60 + second) / 60) % 3 of the local date-time of `t`.
int slotIndex(TimePoint t);

// The current minute's token, drawn anew when its slot is over 60 s old.
TokenBytes getFreshToken(TokenRing& ring);

// getFreshToken's token in its text form, made once per token.
std::shared_ptr<const std::string> getFreshTokenText(TokenRing& ring);

// Whether the first "global-token" header holds a token of the ring. A value
// shorter than 32 characters is no token; a longer one that does not decode
// to 32 bytes raises (see stringToByte).
bool checkToken(const TokenRing& ring, const boost::beast::http::fields& headers);

// Compares against all three slots in constant time.
bool checkIfTokenExists(const TokenRing& ring, const TokenBytes& candidate);

std::string byteToString(const TokenBytes& bytes);
// Base64 (also "-" and "_"); raises "token too short" below 32 bytes and the
// decoder's error for characters outside the alphabets.
TokenBytes stringToByte(std::string_view text);

// 32 bytes from getrandom(2); raises std::system_error when it fails.
TokenBytes randomToken();

}  // namespace tilvane::globalToken
