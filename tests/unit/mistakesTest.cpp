// Mistakes an application makes through the public API fail at once, with an
// error that names the cause: nothing binds, blocks or is accepted silently.
#include <gtest/gtest.h>

#include <cerrno>
#include <functional>
#include <optional>
#include <future>
#include <string>
#include <system_error>
#include <thread>

#include "../server/serverTestSupport.hpp"
#include "testSupport.hpp"

namespace tilvane::test {
namespace {

// What a mistake must raise: an error of this kind whose message holds `names`.
struct Mistake {
  const char* what;
  std::function<void()> call;
  std::function<bool(const std::exception&)> ofKind;
  std::string names;
};

bool notFound(const std::exception& e) {
  const auto* error = dynamic_cast<const std::system_error*>(&e);
  return error && error->code() == std::errc::no_such_file_or_directory;
}
bool invalidArgument(const std::exception& e) {
  return dynamic_cast<const std::invalid_argument*>(&e) != nullptr;
}
bool logicError(const std::exception& e) { return dynamic_cast<const std::logic_error*>(&e) != nullptr; }

void expectRefused(const Mistake& m) {
  SCOPED_TRACE(m.what);
  try {
    m.call();
    ADD_FAILURE() << "accepted";
  } catch (const std::exception& e) {
    EXPECT_TRUE(m.ofKind(e)) << e.what();
    EXPECT_NE(std::string(e.what()).find(m.names), std::string::npos) << e.what();
  }
}

class Mistakes : public ::testing::Test {
 protected:
  void SetUp() override { saved_ = tilvaneSettings; }
  void TearDown() override {
    stop();
    tilvaneSettings = saved_;
  }
  ScratchDir dir_;
  TilvaneSettings saved_;
};

TEST_F(Mistakes, FailAtOnceNamingTheCause) {
  const std::string missingPage = (dir_.path() / "nonexistent" / "index.html").string();
  const std::string page = (dir_.path() / "index.html").string();
  writeAll(page, "<p>page</p>");
  const Mistake mistakes[] = {
      {"a server for a page that does not exist",
       [&] { startHttpServer(missingPage, 0, "127.0.0.1", false); }, notFound, missingPage},
      {"start in server mode for a page that does not exist",
       [&] {
         setUseServer(true);
         start(missingPage, 0, "127.0.0.1", "t", 10, 10, true, false, false);
       },
       notFound, missingPage},
      {"a window for a page that does not exist",
       [&] { startDesktop(missingPage, "t", 10, 10, true, false, false); }, notFound, missingPage},
      {"replaying a file that does not exist",
       [&] { readAndParseJsonCmdFile((dir_.path() / "absent.log").string()); }, notFound,
       "absent.log"},
      {"storage in a folder that does not exist",
       [&] { enableStorage((dir_.path() / "nonexistent" / "dir" / "x.json").string()); }, notFound,
       (dir_.path() / "nonexistent" / "dir").string()},
      {"a handler without a name", [] { add("", OneStringHandler([](const std::string& v) { return v; })); },
       invalidArgument, "name"},
      {"a port outside 0-65535", [&] { startHttpServer(page, 70000, "127.0.0.1", false); },
       invalidArgument, "70000"},
      {"run with nothing prepared", [] { run(); }, logicError, "run()"},
  };
  stop();  // whatever an earlier test prepared is let go of
  for (const Mistake& m : mistakes) expectRefused(m);
  // None of them registered or bound anything.
  EXPECT_EQ(dispatchRequest("getRequests", "[]").find("[\"\","), std::string::npos);
}

// What the page learns of a request that fails: the kind and the text a
// renderer would give it, naming what was wrong.
TEST_F(Mistakes, RequestsThatFailSayWhy) {
  add("one", OneStringHandler([](const std::string& v) { return v; }));
  add("first", [](const Json& data) { return data.at(0).dump(); }, "array");
  struct Case {
    const char* message;
    ErrorKind kind;
    std::string text;
  };
  const Case cases[] = {
      {R"({"request":"lsit","data":[]})", ErrorKind::unknownRequest, R"(404 - Request unknown: "lsit")"},
      {R"({"request":"one","data":"notarray"})", ErrorKind::handler,
       R"(Called request 'one' needs to contain at least 1 argument: its "data" must be an array, not string)"},
      {R"({"request":"one","data":[]})", ErrorKind::handler,
       "Called request 'one' needs to contain at least 1 argument"},
      // The message was valid: the handler's own failure, in its own words.
      {R"({"request":"first","data":[]})", ErrorKind::handler,
       "[json.exception.out_of_range.401] array index 0 is out of range"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    std::optional<ReplyOutcome> outcome;
    dispatchJsonRequest(Json::parse(c.message),
                        detail::newReply("r", {[&](ReplyOutcome o) { outcome = std::move(o); }, nullptr}));
    ASSERT_TRUE(outcome.has_value());
    EXPECT_FALSE(outcome->resolved);
    EXPECT_EQ(outcome->kind, c.kind);
    try {
      if (outcome->exception) std::rethrow_exception(outcome->exception);
      EXPECT_EQ(outcome->message, c.text);
    } catch (const std::exception& e) {
      EXPECT_EQ(e.what(), c.text);
    }
    try {
      dispatchJsonRequest(Json::parse(c.message));
      ADD_FAILURE() << "no error";
    } catch (const std::exception& e) {
      EXPECT_EQ(e.what(), c.text);
      EXPECT_EQ(dynamic_cast<const Json::exception*>(&e), nullptr) << "read as a malformed message";
    }
  }
}

TEST_F(Mistakes, RunAfterStopAndASecondStartAreRefused) {
  const std::string page = (dir_.path() / "index.html").string();
  writeAll(page, "<p>page</p>");
  {
    ServerThread server(page);
    // The loop runs on the server's thread: a second loop must not start here.
    expectRefused({"a second start while one runs",
                   [&] { start(page, 0, "127.0.0.1", "t", 10, 10, true, false, true); }, logicError,
                   "already"});
    expectRefused({"a second server while one runs",
                   [&] { startHttpServer(page, 0, "127.0.0.1", true); }, logicError, "already"});
    expectRefused({"run while one runs", [] { run(); }, logicError, "already"});
    stop();
    ASSERT_TRUE(server.waitForEnd());
  }
  expectRefused({"run after stop", [] { run(); }, logicError, "run()"});
  // Prepared again, it runs again.
  startHttpServer(page, 0, "127.0.0.1", false);
  ServerThread again([] { run(); });
  EXPECT_NE(again.port(), 0);
}

TEST(StartOptions, DesignatedInitializersNameWhatTheyChange) {
  ScratchDir dir;
  const std::string page = (dir.path() / "index.html").string();
  writeAll(page, "<p>page</p>");
  const TilvaneSettings saved = tilvaneSettings;
  tilvaneSettings.bindAddr = "127.0.0.1";
  setUseServer(true);
  start({.indexHtmlFile = page, .port = 0, .title = "Notes", .run = false});
  EXPECT_EQ(tilvaneSettings.bindAddr, "127.0.0.1");  // left out: the setting
  EXPECT_EQ(tilvaneSettings.port, 0);
  ServerThread server([] { run(); });
  EXPECT_NE(server.port(), 0);
  server.stop();
  tilvaneSettings = saved;
}

}  // namespace
}  // namespace tilvane::test
