#include <gtest/gtest.h>

#include <optional>
#include <typeinfo>

#include "core/core.hpp"
#include "core/dispatch.hpp"
#include "core/requestMap.hpp"
#include "core/globals.hpp"
#include "core/json.hpp"
#include "testSupport.hpp"

namespace tilvane {
namespace {

// Dispatch with a fresh request log in a scratch folder.
class Dispatch : public ::testing::Test {
 protected:
  void SetUp() override {
    tilvaneVars->requestLog = {};
    add("echoAndModify", OneStringHandler([](const std::string& v) {
          return "'" + v + "' modified by back-end";
        }));
    enableRequestLogger();
  }
  void TearDown() override {
    tilvaneVars->requestLog = {};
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
          // The name the message gave, the empty one for a "request" that is no string.
          const Json& name = message.at("request");
          EXPECT_EQ(e.what(), "404 - Request unknown: " + Json(name.is_string() ? name : Json("")).dump());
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


// The dispatcher of a core of the test's own, as the facade builds one: a
// string-form handler answered straight from the message's text must
// answer, or fail, exactly as the general path does, and a message it
// declines must reach no handler.
class StringDispatch : public ::testing::Test {
 protected:
  void SetUp() override {
    registry().add("echoAndModify", requestMap::oneStringEntry("echoAndModify", [this](const std::string& v) {
                     ++calls;
                     return "'" + v + "' modified by back-end";
                   }));
    registry().add("join", requestMap::twoStringEntry("join", [this](const std::string& a, const std::string& b) {
                     ++calls;
                     return a + "+" + b;
                   }));
    registry().add("throwsInt", requestMap::oneStringEntry("throwsInt", [this](const std::string&) -> std::string {
                     ++calls;
                     throw 42;
                   }));
    registry().add("denies", requestMap::oneStringEntry("denies", [this](const std::string&) -> std::string {
                     ++calls;
                     throw ReqDeniedException("no");
                   }));
    registry().add("asJson", requestMap::jsonEntry(
                                 [this](const Json& d) {
                                   ++calls;
                                   return d.dump();
                                 },
                                 ""));
    registry().add("deferred", requestMap::deferredEntry(
                                   "deferred",
                                   [this](const Json& d, Reply reply) {
                                     ++calls;
                                     reply.resolve(d.dump());
                                   },
                                   ""));
  }
  // The depth limit is the process's: parseJson reads it.
  void TearDown() override { tilvaneSettings.maxJsonDepth = TilvaneSettings().maxJsonDepth; }

  RequestRegistry& registry() { return core_.registry; }
  const Dispatcher& dispatcher() const { return core_.dispatch; }

  // What the general path makes of `text`: its answer, or the error's type and message.
  std::string general(const std::string& text) const {
    try {
      return "answer " + dispatcher().dispatch(parseJson(text));
    } catch (const std::exception& e) {
      return std::string("error ") + typeid(e).name() + " " + e.what();
    }
  }
  std::optional<std::string> direct(const std::string& text, Guard guard = Guard::passed) const {
    try {
      Lookup lookup;
      std::optional<std::string> answer = dispatcher().dispatchText(text, guard, lookup);
      if (!answer) return std::nullopt;
      return "answer " + *answer;
    } catch (const std::exception& e) {
      return std::string("error ") + typeid(e).name() + " " + e.what();
    }
  }

  TilvaneSettings settings_ = tilvaneSettings;
  Core core_{settings_};
  int calls = 0;
};

TEST_F(StringDispatch, AnswersAsTheGeneralPathOrDeclinesUntouched) {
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
    EXPECT_EQ(calls, c.direct ? 1 : 0);
    if (got) EXPECT_EQ(*got, general(c.text));
  }
}

TEST_F(StringDispatch, DeclinesWhileRequestsAreRecordedTheGuardRefusedOrTheDepthLimitForbidsIt) {
  const std::string text = R"({"request":"echoAndModify","data":["abc"]})";
  EXPECT_FALSE(direct(text, Guard::refused));
  tilvaneSettings.maxJsonDepth = 1;
  EXPECT_FALSE(direct(text));
  EXPECT_THROW(dispatcher().dispatch(parseJson(text)), Json::parse_error);
  tilvaneSettings.maxJsonDepth = TilvaneSettings().maxJsonDepth;
  test::ScratchDir dir;
  core_.requestLog.enable();
  EXPECT_FALSE(direct(text));
  EXPECT_EQ(calls, 0);
}

// Each step before the handler, in its order, and what is recorded: the
// prepared call answers at once, or leaves a deferred handler its reply.
TEST_F(StringDispatch, PrepareAppliesEachRuleOnceInItsOrder) {
  test::ScratchDir dir;
  core_.requestLog.enable();
  const auto logged = [&] { return test::readAll(dir.path() / "requests.log"); };
  const auto prepared = [&](const char* text, Guard guard = Guard::passed) {
    return dispatcher().prepare(Json::parse(text), guard);
  };
  EXPECT_EQ(prepared(R"({"request":"getGlobalToken"})", Guard::refused).builtIn(), R"({"useGlobalToken":true})");
  settings_.useGlobalToken = false;
  EXPECT_EQ(prepared(R"({"request":"getGlobalToken"})").now(), R"({"useGlobalToken":false})");
  EXPECT_THROW(prepared(R"({"request":"nobody","data":[]})", Guard::refused), ReqDeniedException);
  EXPECT_THROW(prepared(R"([1])"), Json::type_error);
  EXPECT_THROW(prepared(R"({"data":[]})"), Json::out_of_range);
  EXPECT_EQ(logged(), "") << "nothing is recorded before the guard has let a request through";
  EXPECT_THROW(prepared(R"({"request":"nobody"})"), ReqUnknownException);
  EXPECT_THROW(prepared(R"({"request":"asJson"})"), Json::out_of_range);
  EXPECT_EQ(logged(), "{\"request\":\"nobody\"}\n{\"request\":\"asJson\"}\n");

  const Json message = Json::parse(R"({"request":"deferred","data":["a"]})");
  const Dispatcher::Call call = dispatcher().prepare(message);
  EXPECT_TRUE(call.deferred());
  EXPECT_EQ(calls, 0);
  std::optional<ReplyOutcome> outcome;
  call.through(detail::newReply(call.name(), {[&](ReplyOutcome o) { outcome = std::move(o); }, nullptr}));
  ASSERT_TRUE(outcome);
  EXPECT_EQ(outcome->text, R"(["a"])");
  EXPECT_EQ(calls, 1);
  const Json twoValues = Json::parse(R"({"request":"asJson","data":[1,{"a":2}]})");
  EXPECT_EQ(dispatcher().prepare(twoValues).now(), R"([1,{"a":2}])");

  // A lookup made for another name is not taken for this one.
  Lookup elsewhere{"asJson", core_.registry.find("asJson")};
  const Json join = Json::parse(R"({"request":"join","data":["a","b"]})");
  EXPECT_EQ(dispatcher().prepare(join, Guard::passed, &elsewhere).now(), "a+b");
  try {
    const Json throwing = Json::parse(R"({"request":"throwsInt","data":["a"]})");
    dispatcher().prepare(throwing).now();  // the call refers to its message
    ADD_FAILURE();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "the request handler failed with an unknown error");
  }
}

}  // namespace
}  // namespace tilvane
