#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "core/globals.hpp"
#include "fileLimit.hpp"
#include "testSupport.hpp"

namespace tilvane {
namespace {

class RequestLog : public ::testing::Test {
 protected:
  void SetUp() override {
    tilvaneVars->requestLog = {};
    add("echoAndModify", OneStringHandler([this](const std::string& v) {
          seen.push_back(v);
          return "'" + v + "' modified by back-end";
        }));
  }
  void TearDown() override { tilvaneVars->requestLog = {}; }
  std::filesystem::path logFile() const { return dir_.path() / "requests.log"; }

  test::ScratchDir dir_;
  std::vector<std::string> seen;
};

TEST_F(RequestLog, EnableTwiceCreatesOneLoggerAndSaysSoOnce) {
  test::LogCapture log;
  const std::string created =
      "DEBUG creating request logger, further requests will be logged to file and flushed at "
      "application end";
  enableRequestLogger();
  const auto first = tilvaneVars->requestLog.logger();
  enableRequestLogger();
  EXPECT_EQ(tilvaneVars->requestLog.logger(), first);
  EXPECT_EQ(log.count(created), 1u);

  struct stat st {};
  ASSERT_EQ(::stat(logFile().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);  // requests may carry passwords
  EXPECT_EQ(st.st_size, 0);
}

TEST_F(RequestLog, DisableStopsAppendingAndEnableResumesBehind) {
  // Disabling with no logger set is allowed, and must not create the file.
  disableRequestLogger();
  EXPECT_FALSE(std::filesystem::exists(logFile()));

  enableRequestLogger();
  dispatchRequest("echoAndModify", R"(["one"])");
  disableRequestLogger();
  dispatchRequest("echoAndModify", R"(["two"])");
  enableRequestLogger();
  dispatchRequest("echoAndModify", R"(["three"])");

  // "two" reached the handler but left no record. "one" is still there, so enabling again appends
  // to the file instead of truncating it.
  EXPECT_EQ(test::readAll(logFile()),
            "{\"request\":\"echoAndModify\",\"data\":[\"one\"]}\n"
            "{\"request\":\"echoAndModify\",\"data\":[\"three\"]}\n");
  EXPECT_EQ(seen, (std::vector<std::string>{"one", "two", "three"}));
}

TEST_F(RequestLog, DispatchRequestInsertsTheValueAsJsonText) {
  EXPECT_EQ(dispatchRequest("echoAndModify", R"(["abc"])"), "'abc' modified by back-end");
  // The second argument is JSON text for the whole data array, so a bare abc is a parse error.
  // Errors reach the caller here, whereas `dispatchCommandLineArg` turns them into a warning and
  // an empty reply.
  EXPECT_THROW(dispatchRequest("echoAndModify", "abc"), Json::parse_error);
  EXPECT_THROW(dispatchRequest("nobody", "[]"), ReqUnknownException);
}

struct LineArgCase {
  const char* arg;
  const char* reply;
  const char* warning;  // nullptr: none
};

TEST_F(RequestLog, CommandLineArgRepliesOrWarns) {
  add("throws", NoArgHandler([]() -> std::string { throw std::runtime_error("boom"); }));
  const LineArgCase cases[] = {
      {R"({"request":"echoAndModify","data":["abc"]})", "'abc' modified by back-end", nullptr},
      {R"({"request":"echoAndModify","data":[]})", "",
       R"(WARN Error calling function, args: {"request":"echoAndModify","data":[]})"},
      {R"({"request":"nobody","data":[]})", "",
       R"(WARN Request is unknown in {"request":"nobody","data":[]})"},
      {"not json", "", "WARN Error in json parsing, args: not json"},
      {"", "", "WARN Error in json parsing, args: "},
      {R"({"request":"throws","data":1})", "",
       R"(WARN Error calling line arg: {"request":"throws","data":1}, boom)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.arg);
    test::LogCapture log;
    EXPECT_EQ(dispatchCommandLineArg(c.arg), c.reply);
    if (c.warning) EXPECT_TRUE(log.contains(c.warning));
    // A case without an expected warning must log none at all, so a successful reply cannot hide
    // one.
    for (const auto& line : log.lines()) EXPECT_FALSE(line.starts_with("WARN") && !c.warning) << line;
  }
}

TEST_F(RequestLog, ReplayReadsLfCrlfAndAnUnterminatedLastLine) {
  test::writeAll("replay.log",
                 "{\"request\":\"echoAndModify\",\"data\":[\"lf\"]}\n"
                 "{\"request\":\"echoAndModify\",\"data\":[\"crlf\"]}\r\n"
                 "\n"
                 "{\"request\":\"nobody\",\"data\":[]}\n"
                 "{\"request\":\"echoAndModify\",\"data\":[\"last\"]}");
  test::LogCapture log;
  readAndParseJsonCmdFile("replay.log");
  EXPECT_EQ(seen, (std::vector<std::string>{"lf", "crlf", "last"}));
  EXPECT_TRUE(log.contains("DEBUG opening file for parsing: replay.log"));
  // Only the empty line fails to parse here, so this warning comes from it. It also shows that a
  // bad line does not end the replay, as "last" still runs.
  EXPECT_TRUE(log.contains("WARN Error in json parsing, args: "));
  EXPECT_TRUE(log.contains(R"(WARN Request is unknown in {"request":"nobody","data":[]})"));
  EXPECT_TRUE(log.contains("DEBUG 'last' modified by back-end"));
}

// With the logger on, a replay appends to the very file it is reading. It must stop after the
// lines that were there at the start, or it would feed itself forever.
TEST_F(RequestLog, ReplayingTheLiveLogEnds) {
  enableRequestLogger();
  dispatchRequest("echoAndModify", R"(["a"])");
  dispatchRequest("echoAndModify", R"(["b"])");
  seen.clear();

  readAndParseJsonCmdFile("requests.log");
  EXPECT_EQ(seen, (std::vector<std::string>{"a", "b"}));
  // Each replayed line was recorded again, behind the original ones.
  const std::string line_a = "{\"request\":\"echoAndModify\",\"data\":[\"a\"]}\n";
  const std::string line_b = "{\"request\":\"echoAndModify\",\"data\":[\"b\"]}\n";
  EXPECT_EQ(test::readAll(logFile()), line_a + line_b + line_a + line_b);
}

// A replay that finds no file fails: it must not pass for one that found
// nothing to replay.
TEST_F(RequestLog, AMissingFileRaisesNamingIt) {
  std::filesystem::create_directory("adir");
  const std::pair<const char*, std::errc> cases[] = {
      {"absent.log", std::errc::no_such_file_or_directory},
      {"adir", std::errc::is_a_directory},
  };
  for (const auto& [name, error] : cases) {
    SCOPED_TRACE(name);
    try {
      readAndParseJsonCmdFile(name);
      ADD_FAILURE() << "no error";
    } catch (const std::system_error& e) {
      EXPECT_EQ(e.code(), error);
      EXPECT_NE(std::string(e.what()).find(name), std::string::npos) << e.what();
    }
  }
}

TEST_F(RequestLog, UncreatableLogLeavesTheLoggerUnset) {
  std::filesystem::create_directory("requests.log");  // a folder where the file should be
  EXPECT_THROW(enableRequestLogger(), std::system_error);
  EXPECT_FALSE(tilvaneVars->requestLog.exists());
}

// A log its owner made write-only (mode 0200) is appended to; a tail left by
// an earlier run cannot be looked at then, and a WARN line says so.
TEST_F(RequestLog, AWriteOnlyLogIsAppendedTo) {
  for (const std::string before : {"", "{\"request\":\"earlier\",\"data\":[]}\n"}) {
    SCOPED_TRACE(before);
    std::filesystem::remove(logFile());
    test::writeAll(logFile(), before);
    // The child runs as an ordinary user, who may write here and only write the log.
    std::filesystem::permissions(dir_.path(), std::filesystem::perms::all);
    if (::geteuid() == 0) ASSERT_EQ(::chown(logFile().c_str(), test::kNobody, test::kNobody), 0);
    std::filesystem::permissions(logFile(), std::filesystem::perms::owner_write);
    const std::string report = test::inChildAsUser([&]() -> std::string {
      if (std::ifstream(logFile())) return "the log is readable: the case does not arise";
      test::LogCapture log;
      try {
        enableRequestLogger();
      } catch (const std::exception& e) {
        return std::string("enabling failed: ") + e.what();
      }
      dispatchRequest("echoAndModify", R"(["w"])");
      const bool warned = log.contains(
          "WARN requests.log may be appended to but not read: a partial last line an earlier run may have left "
          "is not mended");
      if (warned != !before.empty()) return warned ? "a warning about an empty log" : "no warning";
      return "";
    });
    EXPECT_EQ(report, "");
    EXPECT_EQ(test::readAll(logFile()), before + R"({"request":"echoAndModify","data":["w"]})" + "\n");
  }
}

// A record that cannot be written whole leaves no partial line for the next
// one to continue, and a partial tail left by an earlier run is mended first.
TEST_F(RequestLog, EveryRecordStartsOnALineOfItsOwn) {
  const std::string cutShort = R"({"request":"echoAndModify","data":["cu)";
  test::writeAll(logFile(), cutShort);  // a run ended in the middle of a write
  enableRequestLogger();
  const auto record = [](const std::string& value) {
    return Json{{"request", "echoAndModify"}, {"data", {value}}};
  };
  dispatchJsonRequest(record("a"));
  const std::size_t size = std::filesystem::file_size(logFile());
  // The child has room for 16 more bytes, while the record with 100 x's needs over 100, so its
  // write cannot complete. The returned text names what went wrong in the child and is empty on
  // success.
  const std::string report = test::inChildWithFileLimit(size + 16, [&]() -> std::string {
    test::LogCapture log;
    dispatchJsonRequest(record(std::string(100, 'x')));  // the request itself succeeds
    if (!log.contains("ERROR Cannot append to the request log: File too large; the record is dropped"))
      return "no error line";
    test::liftFileLimit();
    dispatchJsonRequest(record("b"));
    return "";
  });
  ASSERT_EQ(report, "");
  // The old tail was closed with a newline before "a", and nothing of the dropped record stands
  // between "a" and "b".
  EXPECT_EQ(test::readAll(logFile()),
            cutShort + "\n" + record("a").dump() + "\n" + record("b").dump() + "\n");

  // Replay skips the partial line with its warning and runs the others.
  test::LogCapture log;
  seen.clear();
  // Keeps the replay below from appending to the file it reads.
  disableRequestLogger();
  readAndParseJsonCmdFile(logFile().string());
  EXPECT_EQ(seen, (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(log.contains("WARN Error in json parsing, args: " + cutShort));
}

}  // namespace
}  // namespace tilvane
