#include "server/globalToken.hpp"

#include <sys/random.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <stdexcept>
#include <string_view>
#include <system_error>

#include "core/base64.hpp"

namespace tilvane::globalToken {

using namespace std::chrono_literals;

TokenBytes randomToken() {
  TokenBytes bytes;
  std::size_t filled = 0;
  while (filled < bytes.size()) {
    const ssize_t n = ::getrandom(bytes.data() + filled, bytes.size() - filled, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw std::system_error(errno, std::generic_category(), "getrandom");
    }
    filled += static_cast<std::size_t>(n);
  }
  return bytes;
}

GlobalTokens init(Clock clock) {
  auto ring = std::make_shared<TokenRing>();
  const TimePoint stale = clock() - 5min;
  for (Token& slot : ring->tokens) {
    slot.token = randomToken();
    slot.generated = stale;
  }
  ring->clock = std::move(clock);
  return ring;
}

int slotIndex(TimePoint t) {
  const std::time_t seconds = std::chrono::system_clock::to_time_t(t);
  // Every request asks, and the local minute holds until its last second:
  // the time zone's conversion (a lock and a table walk) runs once a minute.
  struct Minute {
    std::time_t from = 1, until = 0;
    int slot = 0;
  };
  thread_local Minute minute;
  if (seconds >= minute.from && seconds < minute.until) return minute.slot;
  std::tm local{};
  ::localtime_r(&seconds, &local);
  const int slot = ((local.tm_min * 60 + local.tm_sec) / 60) % 3;
  // A leap second (tm_sec 60) is not cached.
  minute = {seconds, seconds + std::max(60 - local.tm_sec, 0), slot};
  return slot;
}

namespace {

Token& freshSlot(TokenRing& ring) {
  const TimePoint now = ring.clock();
  Token& slot = ring.tokens[static_cast<std::size_t>(slotIndex(now))];
  if (slot.generated + 60s < now) {
    slot.token = randomToken();  // throws before the slot changes
    slot.generated = now;
  }
  return slot;
}

const std::shared_ptr<const std::string>& textOf(const Token& slot) {
  if (!slot.text || slot.textOf != slot.token) {
    slot.text = std::make_shared<const std::string>(byteToString(slot.token));
    slot.textOf = slot.token;
  }
  return slot.text;
}

// Compares without an early exit, as checkIfTokenExists does.
bool sameText(std::string_view a, const std::string& b) {
  if (a.size() != b.size()) return false;
  // Eight bytes at a time: every request compares against every slot.
  std::uint64_t diff = 0;
  std::size_t i = 0;
  for (; i + 8 <= a.size(); i += 8) {
    std::uint64_t x, y;
    std::memcpy(&x, a.data() + i, 8);
    std::memcpy(&y, b.data() + i, 8);
    diff |= x ^ y;
  }
  for (; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

}  // namespace

TokenBytes getFreshToken(TokenRing& ring) { return freshSlot(ring).token; }

std::shared_ptr<const std::string> getFreshTokenText(TokenRing& ring) { return textOf(freshSlot(ring)); }

bool checkIfTokenExists(const TokenRing& ring, const TokenBytes& candidate) {
  // No early exit, neither within a token nor across slots: the time taken
  // must not tell how much of a guess was right.
  unsigned found = 0;
  for (const Token& slot : ring.tokens) {
    unsigned diff = 0;
    for (std::size_t i = 0; i < candidate.size(); ++i) diff |= slot.token[i] ^ candidate[i];
    found |= ((diff - 1u) >> 8) & 1u;  // 1 exactly when diff == 0 (diff < 256)
  }
  return found != 0;
}

bool checkToken(const TokenRing& ring, const boost::beast::http::fields& headers) {
  const auto it = headers.find("global-token");
  if (it == headers.end()) return false;
  const std::string_view value = it->value();
  if (value.size() < 32) return false;
  // The page sends back the text it was given: a text equal to a slot's
  // needs no decoding. Any other form of a token is decoded.
  bool sentAsIssued = false;
  for (const Token& slot : ring.tokens)
    sentAsIssued |= slot.text && slot.textOf == slot.token && sameText(value, *slot.text);
  if (sentAsIssued) return true;
  return checkIfTokenExists(ring, stringToByte(value));
}

std::string byteToString(const TokenBytes& bytes) {
  return base64::encode({reinterpret_cast<const char*>(bytes.data()), bytes.size()});
}

TokenBytes stringToByte(std::string_view text) {
  const std::string decoded = base64::decode(text);
  if (decoded.size() < 32) throw std::runtime_error("token too short");
  TokenBytes bytes;
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(decoded[i]);
  return bytes;
}

}  // namespace tilvane::globalToken
