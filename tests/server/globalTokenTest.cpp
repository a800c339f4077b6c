#include <gtest/gtest.h>

#include <ctime>

#include "server/globalToken.hpp"

namespace tilvane::globalToken {
namespace {

using namespace std::chrono_literals;
namespace http = boost::beast::http;

// A local date-time as the ring sees it, built the way the examples read.
TimePoint localTime(int hour, int minute, int second) {
  std::tm tm{};
  tm.tm_year = 2024 - 1900;
  tm.tm_mon = 5;
  tm.tm_mday = 12;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  tm.tm_isdst = -1;
  return std::chrono::system_clock::from_time_t(std::mktime(&tm));
}

struct ManualClock {
  TimePoint now = localTime(10, 0, 30);
  Clock clock() {
    return [this] { return now; };
  }
};

http::fields withToken(const std::string& value) {
  http::fields headers;
  headers.set("Global-Token", value);  // header names match without regard to case
  return headers;
}

TEST(TokenRing, TheFirstIssueOfASlotDrawsItAnew) {
  ManualClock time;
  const auto ring = init(time.clock());
  const TokenBytes drawnAtInit = ring->tokens[static_cast<std::size_t>(slotIndex(time.now))].token;
  for (const Token& slot : ring->tokens) EXPECT_EQ(slot.generated, time.now - 5min);

  // No token was handed out yet: nothing that a page could hold is accepted.
  EXPECT_FALSE(checkToken(*ring, http::fields{}));
  EXPECT_FALSE(checkIfTokenExists(*ring, randomToken()));

  const TokenBytes issued = getFreshToken(*ring);
  EXPECT_NE(issued, drawnAtInit);
  EXPECT_EQ(ring->tokens[static_cast<std::size_t>(slotIndex(time.now))].generated, time.now);
}

TEST(TokenRing, RotatesOneSlotPerMinuteAndAcceptsForThreeMinutes) {
  ManualClock time;
  const auto ring = init(time.clock());

  const TokenBytes first = getFreshToken(*ring);
  EXPECT_TRUE(checkToken(*ring, withToken(byteToString(first))));
  time.now = localTime(10, 0, 59);
  EXPECT_EQ(getFreshToken(*ring), first) << "one token per minute";

  // The next two minutes issue other tokens from other slots; the first stays valid.
  time.now = localTime(10, 1, 5);
  const TokenBytes second = getFreshToken(*ring);
  EXPECT_NE(second, first);
  time.now = localTime(10, 2, 59);
  const TokenBytes third = getFreshToken(*ring);
  EXPECT_NE(third, second);
  for (const TokenBytes& t : {first, second, third})
    EXPECT_TRUE(checkIfTokenExists(*ring, t));

  // 10:03 shares the first minute's slot and redraws it.
  time.now = localTime(10, 3, 0);
  const TokenBytes fourth = getFreshToken(*ring);
  EXPECT_NE(fourth, first);
  EXPECT_FALSE(checkToken(*ring, withToken(byteToString(first))));
  EXPECT_TRUE(checkToken(*ring, withToken(byteToString(second))));
}

TEST(TokenRing, SlotsAreOnlyRefreshedByIssues) {
  ManualClock time;
  const auto ring = init(time.clock());
  const TokenBytes first = getFreshToken(*ring);
  time.now = localTime(10, 40, 0);  // much later, without any issue in between
  EXPECT_TRUE(checkIfTokenExists(*ring, first));
  time.now = localTime(10, 42, 0);  // 42 % 3 == 0: the first slot again
  EXPECT_NE(getFreshToken(*ring), first);
  EXPECT_FALSE(checkIfTokenExists(*ring, first));
}

TEST(TokenRing, SlotIndexFollowsTheLocalMinute) {
  const struct {
    int minute, second, slot;
  } cases[] = {{0, 0, 0}, {0, 59, 0}, {1, 0, 1}, {2, 30, 2}, {3, 0, 0},
               {3, 59, 0}, {59, 59, 2}, {58, 59, 1}, {59, 0, 2}};  // in order: also forward and back in time
  for (const auto& c : cases)
    EXPECT_EQ(slotIndex(localTime(10, c.minute, c.second)), c.slot) << c.minute << ":" << c.second;
}

TEST(TokenText, RoundTripsAndAcceptsTheUrlSafeAlphabet) {
  TokenBytes bytes;
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(0xF8 + i);
  const std::string text = byteToString(bytes);
  ASSERT_EQ(text.size(), 44u);
  EXPECT_EQ(text.back(), '=');
  ASSERT_NE(text.find_first_of("+/"), std::string::npos) << "the case needs both alphabets to differ";
  EXPECT_EQ(stringToByte(text), bytes);

  std::string urlSafe = text;
  for (char& c : urlSafe) c = c == '+' ? '-' : c == '/' ? '_' : c;
  EXPECT_EQ(stringToByte(urlSafe), bytes);

  ManualClock time;
  const auto ring = init(time.clock());
  ring->tokens[1].token = bytes;
  EXPECT_TRUE(checkToken(*ring, withToken(urlSafe)));
}

TEST(TokenText, ShortAndMalformedValues) {
  ManualClock time;
  const auto ring = init(time.clock());
  const std::string issued = byteToString(getFreshToken(*ring));

  // Under 32 characters: simply no token.
  EXPECT_FALSE(checkToken(*ring, withToken(issued.substr(0, 31))));
  // 40 characters decode to 30 bytes.
  try {
    checkToken(*ring, withToken(issued.substr(0, 40)));
    ADD_FAILURE() << "40 characters must raise";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "token too short");
  }
  EXPECT_THROW(checkToken(*ring, withToken("!" + issued.substr(1))), std::invalid_argument);
  // Further bytes after the 32nd are ignored.
  EXPECT_TRUE(checkToken(*ring, withToken(issued.substr(0, 43) + "AAAAA")));  // 36 bytes
}

TEST(TokenText, TheIssuedTextFollowsItsSlot) {
  ManualClock time;
  const auto ring = init(time.clock());
  const std::string issued = *getFreshTokenText(*ring);
  EXPECT_EQ(issued, byteToString(getFreshToken(*ring)));
  EXPECT_TRUE(checkToken(*ring, withToken(issued)));

  // A slot drawn anew takes its text with it: the old text is refused, the
  // new one accepted, however the bytes came to change.
  const std::size_t slot = static_cast<std::size_t>(slotIndex(time.now));
  ring->tokens[slot].token = randomToken();
  EXPECT_FALSE(checkToken(*ring, withToken(issued)));
  EXPECT_EQ(*getFreshTokenText(*ring), byteToString(ring->tokens[slot].token));
  time.now += 3min;
  const std::string next = *getFreshTokenText(*ring);
  EXPECT_NE(next, issued);
  EXPECT_EQ(next, byteToString(ring->tokens[slot].token));
  EXPECT_TRUE(checkToken(*ring, withToken(next)));
  // One character off is no match, and is then decoded as any other text.
  std::string changed = next;
  changed[5] = changed[5] == 'A' ? 'B' : 'A';
  EXPECT_FALSE(checkToken(*ring, withToken(changed)));
}

TEST(TokenCompare, MatchesOnlyWholeTokensInAnySlot) {
  ManualClock time;
  const auto ring = init(time.clock());
  for (std::size_t slot = 0; slot < 3; ++slot) {
    TokenBytes candidate = ring->tokens[slot].token;
    EXPECT_TRUE(checkIfTokenExists(*ring, candidate)) << slot;
    for (std::size_t i : {std::size_t{0}, std::size_t{17}, std::size_t{31}}) {
      TokenBytes changed = candidate;
      changed[i] ^= 0x01;
      EXPECT_FALSE(checkIfTokenExists(*ring, changed)) << slot << " byte " << i;
    }
  }
}

TEST(TokenRandom, DrawsDifferentBytesEachTime) {
  EXPECT_NE(randomToken(), randomToken());
  const auto a = init(), b = init();
  EXPECT_NE(a->tokens[0].token, b->tokens[0].token);
}

}  // namespace
}  // namespace tilvane::globalToken
