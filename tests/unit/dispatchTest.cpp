#include <gtest/gtest.h>

#include "core/globals.hpp"
#include "testSupport.hpp"

namespace tilvane {
namespace {

// Dispatch with a fresh request log in a scratch folder.
class Dispatch : public ::testing::Test {
 protected:
  void SetUp() override {
    tilvaneVars->requestLogger.reset();
    add("echoAndModify", OneStringHandler([](const std::string& v) {
          return "'" + v + "' modified by back-end";
        }));
    enableRequestLogger();
  }
  void TearDown() override {
    tilvaneVars->requestLogger.reset();
    setUseGlobalToken(true);
  }
  std::string logged() { return test::readAll(dir_.path() / "requests.log"); }

  test::ScratchDir dir_;
};

enum class Outcome { Reply, Unknown, MissingKey, Generic };

struct DispatchCase {
  const char* message;
  Outcome outcome;
  const char* reply;
  bool recorded;
};

TEST_F(Dispatch, OutcomesAndWhatIsRecorded) {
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
        try {
          dispatchJsonRequest(message);
          ADD_FAILURE();
        } catch (const ReqUnknownException& e) {
          EXPECT_STREQ(e.what(), "404 - Request unknown");
        }
        break;
      case Outcome::MissingKey: EXPECT_THROW(dispatchJsonRequest(message), Json::out_of_range); break;
      case Outcome::Generic: {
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
  const char* spaced = "{ \"request\" : \"echoAndModify\",\n  \"data\" : [ \"a b\\n\" ],\n \"z\": 1 }";
  dispatchJsonRequest(Json::parse(spaced));
  EXPECT_EQ(logged(), "{\"request\":\"echoAndModify\",\"data\":[\"a b\\n\"],\"z\":1}\n");
  // The recorded line replays the same request.
  EXPECT_EQ(dispatchCommandLineArg(logged().substr(0, logged().size() - 1)),
            "'a b\n' modified by back-end");
}

TEST_F(Dispatch, HandlerErrorsPassUnchanged) {
  add("fails", NoArgHandler([]() -> std::string { throw std::logic_error("broken handler"); }));
  try {
    dispatchJsonRequest(Json::parse(R"({"request":"fails","data":null})"));
    FAIL();
  } catch (const std::logic_error& e) {
    EXPECT_STREQ(e.what(), "broken handler");
  }
}

TEST_F(Dispatch, ANonStandardThrowBecomesAGenericError) {
  add("throwsInt", NoArgHandler([]() -> std::string { throw 42; }));
  try {
    dispatchJsonRequest(Json::parse(R"({"request":"throwsInt","data":null})"));
    FAIL();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "the request handler failed with an unknown error");
  }
  // The replay reports it like any other error.
  test::LogCapture log;
  EXPECT_EQ(dispatchCommandLineArg(R"({"request":"throwsInt","data":null})"), "");
  EXPECT_TRUE(log.contains(R"(WARN Error calling line arg: {"request":"throwsInt","data":null}, )"
                           "the request handler failed with an unknown error"));
}

TEST_F(Dispatch, ARequestNameIsNeverPartOfTheMessageText) {
  std::vector<std::string> called;
  add("public", OneStringHandler([&](const std::string& v) { called.push_back("public " + v); return v; }));
  add("secret", OneStringHandler([&](const std::string& v) { called.push_back("secret " + v); return v; }));
  const std::string hostile = R"(public","request":"secret)";
  EXPECT_THROW(dispatchRequest(hostile, R"(["x"])"), ReqUnknownException);
  // A value cannot add members either: it must be one JSON value.
  EXPECT_THROW(dispatchRequest("public", R"(["x"],"request":"secret")"), Json::parse_error);
  EXPECT_TRUE(called.empty());
  // The name is recorded as the string it was.
  EXPECT_EQ(logged(), (Json{{"request", hostile}, {"data", {"x"}}}.dump() + "\n"));
  EXPECT_EQ(dispatchRequest("public", R"(["x"])"), "x");
  EXPECT_THROW(dispatchRequest("\xff", "[]"), std::invalid_argument);
}

}  // namespace
}  // namespace tilvane
