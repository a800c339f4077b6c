// The JSON the endpoint reads is read exactly as nlohmann::json reads it: the
// same values with the same number kinds, and an error wherever it errs.
#include <cstring>

#include <gtest/gtest.h>

#include "core/json.hpp"

namespace tilvane {
namespace {

// Same kind of value at every level, and the same text.
bool sameValue(const Json& a, const Json& b) {
  if (a.type() != b.type() || a.dump() != b.dump()) return false;
  if (a.is_array())
    for (std::size_t i = 0; i < a.size(); ++i)
      if (!sameValue(a[i], b[i])) return false;
  if (a.is_object())
    for (auto ia = a.begin(), ib = b.begin(); ia != a.end(); ++ia, ++ib)
      if (ia.key() != ib.key() || !sameValue(ia.value(), ib.value())) return false;
  return true;
}

void expectReadAsNlohmannReadsIt(const std::string& text) {
  SCOPED_TRACE(text.size() > 80 ? text.substr(0, 80) + "..." : text);
  std::optional<Json> expected;
  std::string expectedError;
  try {
    expected = Json::parse(text);
  } catch (const Json::exception& e) {
    expectedError = e.what();
  }
  // A body with room behind its text is read in place; the bytes there must
  // not count.
  std::string body = text;
  body.reserve(text.size() + jsonReadAhead);
  // "]" would close an unclosed "[1" if it were read.
  std::memset(body.data() + body.size() + 1, ']', body.capacity() - body.size() - 1);
  for (const bool inPlace : {false, true}) {
    SCOPED_TRACE(inPlace ? "read in place" : "copied first");
    try {
      const Json read = inPlace ? parseJsonBody(body) : parseJson(text);
      ASSERT_TRUE(expected) << "read " << read.dump() << " where nlohmann refuses: " << expectedError;
      EXPECT_TRUE(sameValue(read, *expected)) << read.dump() << " against " << expected->dump();
    } catch (const Json::exception& e) {
      ASSERT_FALSE(expected) << "refused what nlohmann reads: " << e.what();
      EXPECT_EQ(e.what(), expectedError);
    }
  }
}

TEST(JsonRead, ValuesAndErrorsAreNlohmanns) {
  const std::string cases[] = {
      // the endpoint's own message and its members
      R"({"request":"echoAndModify","data":["abc"],"requestId":7})",
      R"({"a":1,"b":2,"a":3})",  // a repeated key keeps its place, takes the last value
      R"({"":{"":[]}})", "[]", "{}", "  [ 1 , 2 ]  ", "\t\n\r[true,false,null]",
      // numbers: kinds and edges
      "0", "-0", "-0.0", "0.0", "1.0", "1e2", "1E-2", "-1", "0.1", "1.5", "123456789.123456789",
      "9223372036854775807", "9223372036854775808", "18446744073709551615", "18446744073709551616",
      "-9223372036854775808", "-9223372036854775809", "123456789012345678901234567890", "1e308",
      "1e309", "-1e309", "4.9e-324", "1e-400", "01", "1.", ".5", "+1", "1e", "-", "0x10", "NaN",
      // strings: escapes, UTF-8, surrogates, control characters
      R"("plain")", R"("\u00e9\n\t\"\\\/")", R"("\u0000")", R"("\ud83d\ude00")", R"("\ud800")",
      R"("\udc00")", R"("\ud800\u0041")", R"("\uDBFF\uDFFF")", R"("\u12")", R"("\x")",
      "\"\xc3\xa9\"", "\"\xff\"", "\"\xc3\"", "\"\xed\xa0\x80\"", "\"\xf4\x90\x80\x80\"", "\"\x01\"",
      "\"\x7f\"",
      // not JSON, or more than one value
      "", " ", "{", "[1,]", R"({"a":})", R"({"a" 1})", "[1] x", "[1],", "[1][2]", "nul", "truex",
      "true", "null", R"("a" "b")", "{'a':1}", "[1,2", "\xef\xbb\xbf[1]",
  };
  for (const std::string& text : cases) expectReadAsNlohmannReadsIt(text);
}

TEST(JsonRead, LargeDocumentsAndTheOnesAfterThem) {
  // A large string and a large array; then small ones again, which must not
  // see anything of the large ones.
  const std::string big(3 << 20, 'x');
  std::string manyNumbers = "[";
  for (int i = 0; i < 100000; ++i) manyNumbers += std::to_string(i * 7 - 350000) + ",";
  manyNumbers.back() = ']';
  for (const std::string& text : {"[\"" + big + "\"]", manyNumbers, std::string("[1]"),
                                  "[\"" + big.substr(0, 100) + "\"]", std::string("[1")})
    expectReadAsNlohmannReadsIt(text);
}

TEST(JsonRead, ManyMembersKeepTheirOrderAndARepeatedKeyItsFirstPlace) {
  // Past a few members keys are found through an index: repeats at the
  // start, the end and in between, of plain and nested values, must come
  // out as nlohmann's own member-by-member search gives them.
  const auto object = [](int members, const std::string& extra) {
    std::string text = "{";
    for (int i = 0; i < members; ++i)
      text += "\"k" + std::to_string((i * 7919) % members) + "\":" + std::to_string(i) + ",";
    text += extra + "}";
    return text;
  };
  const std::string repeats[] = {
      R"("k0":"last")",
      R"("k0":1,"k0":{"x":[1]},"k5":null,"k0":2)",
      R"("new":1,"k3":[],"new":{"a":1,"a":2},"k3":"again")",
  };
  for (const int members : {7, 8, 9, 100, 5000}) {
    SCOPED_TRACE(members);
    for (const std::string& extra : repeats) {
      const std::string text = object(members, extra);
      expectReadAsNlohmannReadsIt(text);
      // The reference reader too: an escaped surrogate is left to it.
      expectReadAsNlohmannReadsIt("[" + text + R"(,"\ud83d\ude00"])");
    }
  }
}

TEST(JsonRead, NestingBeyondTheLimitIsAParseErrorAtAnyDepth) {
  const std::size_t limit = tilvaneSettings.maxJsonDepth;
  const auto nested = [](std::size_t depth, char open, const std::string& inner, char close) {
    std::string text;
    for (std::size_t i = 0; i < depth; ++i) text += open == '{' ? std::string("{\"k\":") : std::string(1, open);
    text += inner;
    for (std::size_t i = 0; i < depth; ++i) text += close;
    return text;
  };
  for (const char open : {'[', '{'}) {
    const char close = open == '[' ? ']' : '}';
    SCOPED_TRACE(open);
    EXPECT_NO_THROW(parseJson(nested(limit, open, "1", close)));
    // Beyond the limit, and beyond what the fast reader takes at all.
    for (const std::size_t depth : {limit + 1, std::size_t{5000}})
      EXPECT_THROW(parseJson(nested(depth, open, "1", close)), Json::parse_error) << depth;
    // Levels the value will sit inside count too.
    EXPECT_THROW(parseJson(nested(limit, open, "1", close), 1), Json::parse_error);
    EXPECT_NO_THROW(parseJson(nested(limit - 1, open, "1", close), 1));
  }
}

}  // namespace
}  // namespace tilvane
