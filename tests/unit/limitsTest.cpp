// JSON from outside is refused past the nesting limit at every entry point,
// before anything recursive touches it; log lines show bounded previews.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>

#include "core/globals.hpp"
#include "core/json.hpp"
#include "core/storage.hpp"
#include "testSupport.hpp"
#include "tilvane/tilvane.h"

namespace tilvane {
namespace {

using ::testing::HasSubstr;
using ::testing::internal::CaptureStdout;
using ::testing::internal::GetCapturedStdout;

std::string nested(std::size_t depth) {
  return std::string(depth, '[') + std::string(depth, ']');
}

std::string message(const std::string& data) {
  return R"({"request":"whole","data":)" + data + "}";
}

// What an entry point made of a request message whose "data" is `data`: the
// reply, or the text with which it refused the message.
struct EntryPoint {
  const char* name;
  std::function<std::string(const std::string& data, test::LogCapture& log)> run;
  const char* refusal;  // how it says that the text is not acceptable JSON
};
void PrintTo(const EntryPoint& entry, std::ostream* os) { *os << entry.name; }

std::string lastReply;  // what the handler last answered

std::string lastLineWith(const test::LogCapture& log, const std::string& start) {
  std::string found = "(no line starting with " + start + ")";
  for (const auto& line : log.lines())
    if (line.starts_with(start)) found = line;
  return found;
}

const EntryPoint entryPoints[] = {
    {"dispatchRequest",
     [](const std::string& data, test::LogCapture&) -> std::string {
       try {
         return dispatchRequest("whole", data);
       } catch (const Json::parse_error& e) {
         return e.what();
       }
     },
     "parse error: JSON nesting depth exceeds 512"},
    {"tilvane_dispatchRequest",
     [](const std::string& data, test::LogCapture& log) -> std::string {
       const std::string reply = tilvane_dispatchRequest("whole", data.c_str());
       return reply.empty() ? lastLineWith(log, "ERROR ") : reply;
     },
     "ERROR tilvane_dispatchRequest: [json.exception.parse_error.101] parse error: JSON nesting depth exceeds 512"},
    {"dispatchCommandLineArg",
     [](const std::string& data, test::LogCapture& log) -> std::string {
       const std::string reply = dispatchCommandLineArg(message(data));
       return reply.empty() ? lastLineWith(log, "WARN ") : reply;
     },
     "WARN Error in json parsing, args: {"},
    {"readAndParseJsonCmdFile",
     [](const std::string& data, test::LogCapture& log) -> std::string {
       test::writeAll("replay.log", message(data) + "\n");
       readAndParseJsonCmdFile("replay.log");
       const std::string warning = lastLineWith(log, "WARN ");
       return warning.starts_with("WARN ") ? warning : lastReply;
     },
     "WARN Error in json parsing, args: {"},
};

class DepthLimit : public ::testing::TestWithParam<EntryPoint> {
 protected:
  void SetUp() override {
    tilvaneVars->requestLog = {};
    lastReply.clear();
    add("whole", JsonHandler([](const Json& v) { return lastReply = v.dump(); }), "");
    // Recording serialises the whole message: it must be safe too.
    enableRequestLogger();
  }
  void TearDown() override { tilvaneVars->requestLog = {}; }

  std::string run(const std::string& data) { return GetParam().run(data, log_); }

  test::ScratchDir dir_;
  test::LogCapture log_;
};

TEST_P(DepthLimit, AcceptsTheLimitAndRefusesDeeperAsInvalidJson) {
  const std::size_t limit = tilvaneSettings.maxJsonDepth;
  ASSERT_EQ(limit, 512u);
  // The message itself is one level: its "data" may nest limit - 1 deep.
  const std::string atLimit = nested(limit - 1);
  EXPECT_THAT(run(atLimit), HasSubstr(atLimit));
  // 50,000 levels overflowed the stack while being printed or recorded.
  std::string deepObject;
  for (int i = 0; i < 50'000; ++i) deepObject += R"({"a":)";
  deepObject += "1" + std::string(50'000, '}');
  for (const std::string& deep : {nested(limit), nested(50'000), deepObject}) {
    const std::string refused = run(deep);
    EXPECT_THAT(refused, HasSubstr(GetParam().refusal)) << deep.size();
    EXPECT_LT(refused.size(), 2048u) << "the deep text is not repeated in full";
  }
}

INSTANTIATE_TEST_SUITE_P(EntryPoints, DepthLimit, ::testing::ValuesIn(entryPoints),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(DepthLimitOfTheStorageFile, ADeepFileIsUnreadableAndLeavesTheTable) {
  test::ScratchDir dir;
  Storage store;
  store.storage = {{"kept", "1"}};
  test::writeAll("storage.json", R"({"a":)" + nested(50'000) + "}");
  CaptureStdout();
  storage::initStorage(store, "storage.json");
  EXPECT_EQ(GetCapturedStdout(), "Couldn't read storage\n");
  EXPECT_EQ(storage::getStoredVal(store, "kept"), "1");
}

TEST(DepthLimitSetting, IsReadAtEachParse) {
  const std::size_t saved = tilvaneSettings.maxJsonDepth;
  tilvaneSettings.maxJsonDepth = 2;
  EXPECT_EQ(parseJson("[[1]]"), Json::parse("[[1]]"));
  EXPECT_THROW(parseJson("[[[1]]]"), Json::parse_error);
  EXPECT_THROW(parseJson("[[1]]", 1), Json::parse_error);
  tilvaneSettings.maxJsonDepth = saved;
  // Otherwise exactly Json::parse: trailing text and bad UTF-8 are refused.
  for (const char* bad : {"", "[1] x", "\"\xff\"", "{\"a\":}"}) EXPECT_THROW(parseJson(bad), Json::parse_error) << bad;
}

TEST(LogPreview, CutsLongTextAtACharacterBoundaryAndNamesItsSize) {
  const std::size_t saved = tilvaneSettings.maxLoggedBodyBytes;
  tilvaneSettings.maxLoggedBodyBytes = 4;
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"abcd", "abcd"},
      {"abcde", "abcd\u2026 (5 bytes)"},
      {"ab\u00e9cd", "ab\u00e9\u2026 (6 bytes)"},    // é ends at byte 4
      {"abc\u00e9d", "abc\u2026 (6 bytes)"},          // é would be split
      {"ab\u20acc", "ab\u2026 (6 bytes)"},            // € (3 bytes) would be split
  };
  for (const auto& [text, preview] : cases) EXPECT_EQ(logPreview(text), preview) << text;
  tilvaneSettings.maxLoggedBodyBytes = saved;
  EXPECT_EQ(logPreview(std::string(1 << 20, 'x')),
            std::string(256, 'x') + "\u2026 (1048576 bytes)");
}

TEST(LogPreview, LongInputIsShownAsAPreviewInWarningsAndErrors) {
  test::LogCapture log;
  const std::string line = "not json " + std::string(10'000, 'x');
  dispatchCommandLineArg(line);
  EXPECT_TRUE(log.contains("WARN Error in json parsing, args: " + logPreview(line)));
  // The JSON reader's message quotes the text it read: an unterminated string.
  const std::string unterminated = "\"" + std::string(10'000, 'y');
  EXPECT_STREQ(tilvane_dispatchRequest("x", unterminated.c_str()), "");
  const auto lines = log.lines();
  ASSERT_FALSE(lines.empty());
  EXPECT_TRUE(lines.back().starts_with("ERROR tilvane_dispatchRequest: [json.exception.parse_error")) << lines.back();
  EXPECT_NE(lines.back().find("\u2026 ("), std::string::npos) << lines.back();
  EXPECT_LT(lines.back().size(), 400u);
}

}  // namespace
}  // namespace tilvane
