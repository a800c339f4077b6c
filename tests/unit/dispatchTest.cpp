/*
 * Drives the request dispatcher through its several entry points and checks the answer, the
 * exception type and text, and the lines written to requests.log. Both fixtures register handlers
 * under fixed names and work on process-wide state, tilvaneVars and tilvaneSettings, so their
 * SetUp and TearDown clear the request log and put changed settings back. The first group feeds
 * parsed messages, name and data pairs and command-line text to handlers while recording is on.
 * The second group keeps recording off at the start, sends the same text through the direct and
 * the general path, and counts handler calls to show that a declined message ran nothing.
 */
#include <gtest/gtest.h>

#include <optional>
#include <typeinfo>

#include "core/dispatch.hpp"
#include "core/globals.hpp"
#include "core/json.hpp"
#include "testSupport.hpp"

namespace tilvane {
namespace {

// Dispatch with a fresh request log in a scratch folder.
class Dispatch : public ::testing::Test {
 protected:
  // The dir_ member is constructed before SetUp runs, so the scratch folder is already the working
  // directory when the logger is enabled, and logged() finds the file there.
  void SetUp() override {
    tilvaneVars->requestLog = {};
    add("echoAndModify", OneStringHandler([](const std::string& v) {
          return "'" + v + "' modified by back-end";
        }));
    enableRequestLogger();
  }
  // Runs before dir_ is destroyed, so the log is dropped while its folder still exists. The token
  // setting goes back to true because other tests expect that value in the getGlobalToken reply.
  void TearDown() override {
    tilvaneVars->requestLog = {};
    setUseGlobalToken(true);
  }
  // A file that does not exist yet reads as an empty string, so a test may call this before the
  // first request is recorded.
  std::string logged() { return test::readAll(dir_.path() / "requests.log"); }

  test::ScratchDir dir_;
};

// Generic stands for a std::exception that is none of the kinds the test catches by name.
enum class Outcome { Reply, Unknown, MissingKey, Generic };

struct DispatchCase {
  const char* message;
  Outcome outcome;
  // Null for the outcomes that throw; only the Reply branch compares it.
  const char* reply;
  bool recorded;
};

TEST_F(Dispatch, OutcomesAndWhatIsRecorded) {
  // The recorded column pins the order of the steps: a message with a name but no data is still
  // recorded and then fails on the missing key, so recording comes before data is read. A message
  // without a name fails before that, and getGlobalToken is answered without a record.
  const DispatchCase cases[] = {
      {R"({"request":"echoAndModify","data":["abc"]})", Outcome::Reply,
       "'abc' modified by back-end", true},
      {R"({"request":"echoAndModify","data":["x"],"requestId":3})", Outcome::Reply,
       "'x' modified by back-end", true},
      {R"({"request":"getGlobalToken"})", Outcome::Reply, R"({"useGlobalToken":true})", false},
      {R"({"request":"getGlobalToken","data":[]})", Outcome::Reply, R"({"useGlobalToken":true})",
       false},
      {R"({"request":"nobody","data":[]})", Outcome::Unknown, nullptr, true},
      {R"({"request":"nobody"})", Outcome::Unknown, nullptr, true},  // name before data
      {R"({"request":"echoAndModify"})", Outcome::MissingKey, nullptr, true},
      {R"({"data":["x"]})", Outcome::MissingKey, nullptr, false},
      {R"({"request":7,"data":["x"]})", Outcome::Unknown, nullptr, true},
      {R"(["request","echoAndModify"])", Outcome::Generic, nullptr, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    const std::string before = logged();
    const Json message = Json::parse(c.message);
    switch (c.outcome) {
      case Outcome::Reply: EXPECT_EQ(dispatchJsonRequest(message), c.reply); break;
      case Outcome::Unknown:
        // Written as try and catch, not EXPECT_THROW, because the error's text is checked as well
        // as its type.
        try {
          dispatchJsonRequest(message);
          ADD_FAILURE();
        } catch (const ReqUnknownException& e) {
          // The name the message gave, the empty one for a "request" that is no string.
          const Json& name = message.at("request");
          // The name appears as JSON, quotes included: "nobody" gives 404 - Request unknown:
          // "nobody", while the number 7 gives 404 - Request unknown: "".
          EXPECT_EQ(e.what(), "404 - Request unknown: " + Json(name.is_string() ? name : Json("")).dump());
        }
        break;
      case Outcome::MissingKey: EXPECT_THROW(dispatchJsonRequest(message), Json::out_of_range); break;
      case Outcome::Generic: {
        // Catch clauses are tried in order, so the named kinds must stand before std::exception.
        // The array message has no members to look up and ends in the last clause.
        bool namedKind = false, other = false;
        try {
          dispatchJsonRequest(message);
        } catch (const ReqUnknownException&) {
          namedKind = true;
        } catch (const ServerException&) {
          namedKind = true;
        } catch (const Json::out_of_range&) {
          namedKind = true;
        } catch (const Json::parse_error&) {
          namedKind = true;
        } catch (const std::exception&) {
          other = true;
        }
        EXPECT_TRUE(other && !namedKind);
        break;
      }
    }
    // The log grows across the cases of the loop, so cutting off its former length leaves just
    // what this message added.
    const std::string added = logged().substr(before.size());
    EXPECT_EQ(added, c.recorded ? message.dump() + "\n" : "");
  }
}

TEST_F(Dispatch, GlobalTokenReplyFollowsTheSetting) {
  setUseGlobalToken(false);
  EXPECT_EQ(dispatchJsonRequest(Json::parse(R"({"request":"getGlobalToken"})")),
            R"({"useGlobalToken":false})");
}

TEST_F(Dispatch, RecordsCompactJsonOnOneLineInArrivalOrder) {
  // The two bare line feeds are white space between tokens and vanish in the record; the one
  // inside the string is a JSON escape and stays two characters, which keeps the record on one
  // line.
  const char* spaced = "{ \"request\" : \"echoAndModify\",\n  \"data\" : [ \"a b\\n\" ],\n \"z\": 1 }";
  dispatchJsonRequest(Json::parse(spaced));
  EXPECT_EQ(logged(), "{\"request\":\"echoAndModify\",\"data\":[\"a b\\n\"],\"z\":1}\n");
  // The recorded line replays the same request.
  EXPECT_EQ(dispatchCommandLineArg(logged().substr(0, logged().size() - 1)),
            "'a b\n' modified by back-end");
}

TEST_F(Dispatch, HandlerErrorsPassUnchanged) {
  // The return type is spelled out because a lambda that only throws would otherwise be deduced to
  // return void, which does not fit a handler that returns text.
  add("fails", NoArgHandler([]() -> std::string { throw std::logic_error("broken handler"); }));
  try {
    dispatchJsonRequest(Json::parse(R"({"request":"fails","data":null})"));
    FAIL();
  } catch (const std::logic_error& e) {
    EXPECT_STREQ(e.what(), "broken handler");
  }
}

TEST_F(Dispatch, ANonStandardThrowBecomesAGenericError) {
  // An int is no std::exception, so callers that catch by that base would miss it; dispatch has to
  // turn it into a runtime_error with a fixed text.
  add("throwsInt", NoArgHandler([]() -> std::string { throw 42; }));
  try {
    dispatchJsonRequest(Json::parse(R"({"request":"throwsInt","data":null})"));
    FAIL();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "the request handler failed with an unknown error");
  }
  // The replay reports it like any other error.
  test::LogCapture log;
  // The command-line form does not throw: it returns an empty answer and logs a warning with the
  // request text followed by the error's text.
  EXPECT_EQ(dispatchCommandLineArg(R"({"request":"throwsInt","data":null})"), "");
  EXPECT_TRUE(log.contains(R"(WARN Error calling line arg: {"request":"throwsInt","data":null}, )"
                           "the request handler failed with an unknown error"));
}

TEST_F(Dispatch, ARequestNameIsNeverPartOfTheMessageText) {
  std::vector<std::string> called;
  add("public", OneStringHandler([&](const std::string& v) { called.push_back("public " + v); return v; }));
  add("secret", OneStringHandler([&](const std::string& v) { called.push_back("secret " + v); return v; }));
  // Pasted unescaped between quotes, this name would end its own string and add a second "request"
  // member naming the other handler. Looked up whole, it matches no registered name.
  const std::string hostile = R"(public","request":"secret)";
  EXPECT_THROW(dispatchRequest(hostile, R"(["x"])"), ReqUnknownException);
  // A value cannot add members either: it must be one JSON value.
  EXPECT_THROW(dispatchRequest("public", R"(["x"],"request":"secret")"), Json::parse_error);
  // Must be checked before the valid call further down, which does reach a handler. The log
  // comparison that follows expects a single line, so the data that failed to parse left no
  // record.
  EXPECT_TRUE(called.empty());
  // The name is recorded as the string it was.
  EXPECT_EQ(logged(), (Json{{"request", hostile}, {"data", {"x"}}}.dump() + "\n"));
  EXPECT_EQ(dispatchRequest("public", R"(["x"])"), "x");
  // The byte 0xff cannot occur in UTF-8, and such a name is refused as an invalid argument, not as
  // an unknown request.
  EXPECT_THROW(dispatchRequest("\xff", "[]"), std::invalid_argument);
}


// A string-form handler answered straight from the message's text must
// answer, or fail, exactly as the general path does, and a message it
// declines must reach no handler.
class StringDispatch : public ::testing::Test {
 protected:
  // The log has to be off here, since dispatchStringRequest declines while requests are recorded.
  // The handlers capture this fixture object, so they are registered anew for each test to count
  // in the live object.
  void SetUp() override {
    tilvaneVars->requestLog = {};
    add("echoAndModify", OneStringHandler([this](const std::string& v) {
          ++calls;
          return "'" + v + "' modified by back-end";
        }));
    add("join", TwoStringHandler([this](const std::string& a, const std::string& b) {
          ++calls;
          return a + "+" + b;
        }));
    // Counts before it throws, so a failing run still shows as one call.
    add("throwsInt", OneStringHandler([this](const std::string&) -> std::string {
          ++calls;
          throw 42;
        }));
    add("denies", OneStringHandler([this](const std::string&) -> std::string {
          ++calls;
          throw ReqDeniedException("no");
        }));
    add("asJson", JsonHandler([this](const Json& d) {
          ++calls;
          return d.dump();
        }), "");
    // Resolves before it returns, yet the direct path must still decline it: the form of the
    // handler decides, not how quickly it answers.
    add("deferred", DeferredHandler([this](const Json& d, Reply reply) {
          ++calls;
          reply.resolve(d.dump());
        }));
  }
  // Takes the default depth from a fresh TilvaneSettings, so the limit is restored even when a
  // test stops halfway.
  void TearDown() override {
    tilvaneVars->requestLog = {};
    tilvaneSettings.maxJsonDepth = TilvaneSettings().maxJsonDepth;
  }

  // What the general path makes of `text`: its answer, or the error's type and message.
  static std::string general(const std::string& text) {
    try {
      // Parsing happens inside the try, so text that is not valid JSON also comes back as an error
      // string.
      return "answer " + dispatchJsonRequest(parseJson(text));
    } catch (const std::exception& e) {
      // typeid on the reference yields the thrown object's real type, so two results compare equal
      // only if both type and message agree.
      return std::string("error ") + typeid(e).name() + " " + e.what();
    }
  }
  // Gives nullopt for a declined message alone. A handler that throws counts as taken, and its
  // error is written in the same form as general() writes it.
  static std::optional<std::string> direct(const std::string& text) {
    try {
      std::optional<std::string> answer = dispatchStringRequest(text);
      if (!answer) return std::nullopt;
      return "answer " + *answer;
    } catch (const std::exception& e) {
      return std::string("error ") + typeid(e).name() + " " + e.what();
    }
  }

  int calls = 0;
};

TEST_F(StringDispatch, AnswersAsTheGeneralPathOrDeclinesUntouched) {
  // Handlers that throw are still marked true. Surplus strings in data do not stop the direct
  // path, as join with three shows, but too few do.
  const struct {
    const char* text;
    bool direct;
  } cases[] = {
      {R"({"request":"echoAndModify","data":["abc"]})", true},
      {R"({"request":"echoAndModify","data":["x"],"requestId":3})", true},
      {R"({"request":"echoAndModify","requestId":-0,"z":null,"t":true,"data":["a\"b\u00e9\n","b"]})", true},
      // Declined: each of these is the general path's to read or refuse.
      // Only a message that names its request first, unescaped, is read
      // directly, as the page client writes it.
      {R"({"data":["a"],"request":"echoAndModify"})", false},
      {" { \"request\" : \"echoAndModify\", \"data\" : [ \"a\" ] } ", false},
      {R"({"request":"echo\u0041ndModify","data":["a"]})", false},
      {R"({"request":"join","data":["a","b","c"]})", true},
      {R"({"request":"throwsInt","data":["a"]})", true},
      {R"({"request":"denies","data":["a"]})", true},
      {R"({"request":"join","data":["a"]})", false},
      {R"({"request":"echoAndModify","data":[]})", false},
      {R"({"request":"echoAndModify","data":[5]})", false},
      {R"({"request":"echoAndModify","data":["a",["b"]]})", false},
      {R"({"request":"echoAndModify","data":{"0":"a"}})", false},
      {R"({"request":"echoAndModify","data":"abc"})", false},
      {R"({"request":"echoAndModify","data":["a"],"data":["b"]})", false},
      {R"({"request":"echoAndModify","request":"join","data":["a","b"]})", false},
      {R"({"request":"echoAndModify","data":["a"],"x":{"y":1}})", false},
      {R"({"request":"echoAndModify","data":["\ud83d\ude00"]})", false},
      {R"({"request":"echoAndModify","data":["a"])", false},
      {"{\"request\":\"echoAndModify\",\"data\":[\"\xff\"]}", false},
      {R"({"request":"echoAndModify","data":["a"],"n":123456789012345678901234567890})", false},
      {R"({"request":"echoAndModify"})", false},
      {R"({"data":["a"]})", false},
      {R"({"request":7,"data":["a"]})", false},
      {R"(["request","echoAndModify"])", false},
      {R"({"request":"getGlobalToken","data":[]})", false},
      {R"({"request":"nobody","data":["a"]})", false},
      {R"({"request":"asJson","data":["a"]})", false},
      {R"({"request":"deferred","data":["a"]})", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    calls = 0;
    const std::optional<std::string> got = direct(c.text);
    EXPECT_EQ(got.has_value(), c.direct);
    // Must come before general() below, which runs the handler a second time and would raise the
    // count to 2.
    EXPECT_EQ(calls, c.direct ? 1 : 0);
    if (got) EXPECT_EQ(*got, general(c.text));
  }
}

TEST_F(StringDispatch, DeclinesWhileRequestsAreRecordedOrTheDepthLimitForbidsIt) {
  const std::string text = R"({"request":"echoAndModify","data":["abc"]})";
  // The message is an array inside an object, two levels deep, so a limit of 1 forbids it: the
  // direct path declines, and the general path's parser raises the error.
  tilvaneSettings.maxJsonDepth = 1;
  EXPECT_FALSE(dispatchStringRequest(text));
  EXPECT_THROW(dispatchJsonRequest(parseJson(text)), Json::parse_error);
  // With the depth allowed again, the next refusal can come only from the recording.
  tilvaneSettings.maxJsonDepth = TilvaneSettings().maxJsonDepth;
  test::ScratchDir dir;
  enableRequestLogger();
  EXPECT_FALSE(dispatchStringRequest(text));
  EXPECT_EQ(calls, 0);
  // The local dir is destroyed when the body ends, before TearDown, so the log has to be dropped
  // here.
  tilvaneVars->requestLog = {};
}

// The form that answers at once without a reply keeps the general path's
// answers, errors and record, and leaves a deferred handler alone.
TEST_F(StringDispatch, AtOnceAnswersOrdinaryHandlersAndLeavesDeferredOnes) {
  EXPECT_EQ(dispatchAtOnce(Json::parse(R"({"request":"asJson","data":[1,{"a":2}]})")), R"([1,{"a":2}])");
  EXPECT_EQ(dispatchAtOnce(Json::parse(R"({"request":"getGlobalToken"})")), R"({"useGlobalToken":true})");
  EXPECT_THROW(dispatchAtOnce(Json::parse(R"({"request":"nobody","data":[]})")), ReqUnknownException);
  EXPECT_THROW(dispatchAtOnce(Json::parse(R"({"request":"asJson"})")), Json::out_of_range);
  EXPECT_THROW(dispatchAtOnce(Json::parse(R"([1])")), Json::type_error);
  try {
    dispatchAtOnce(Json::parse(R"({"request":"throwsInt","data":["a"]})"));
    ADD_FAILURE();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "the request handler failed with an unknown error");
  }
  // The asJson and throwsInt calls above have raised the counter.
  calls = 0;
  test::ScratchDir dir;
  enableRequestLogger();
  // An empty result means the message was left alone: no handler call and no record. A record made
  // here would be doubled if the caller then sent the message down the general path.
  EXPECT_FALSE(dispatchAtOnce(Json::parse(R"({"request":"deferred","data":["a"]})")));
  EXPECT_EQ(calls, 0);
  EXPECT_EQ(test::readAll(dir.path() / "requests.log"), "");
  EXPECT_EQ(dispatchAtOnce(Json::parse(R"({"request":"echoAndModify", "data":["q"]})")),
            "'q' modified by back-end");
  EXPECT_EQ(test::readAll(dir.path() / "requests.log"), "{\"request\":\"echoAndModify\",\"data\":[\"q\"]}\n");
  tilvaneVars->requestLog = {};
}

}  // namespace
}  // namespace tilvane
