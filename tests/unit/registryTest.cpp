#include <gtest/gtest.h>

#include <atomic>

#include "core/globals.hpp"
#include "core/requestMap.hpp"
#include "testSupport.hpp"
#include "tilvane/tilvane.h"

namespace tilvane {
namespace {

Json j(const char* text) { return Json::parse(text); }

struct ParseAnyCase {
  const char* json;
  const char* text;
};

TEST(ParseAny, StringsBareEverythingElseCompact) {
  const ParseAnyCase cases[] = {
      {R"("abc")", "abc"},
      {R"("say \"hi\" \\ ok")", R"(say "hi" \ ok)"},
      {"1", "1"},
      {"1.5", "1.5"},
      {"true", "true"},
      {"null", "null"},
      {R"({"k": [1, 2], "a": {"b" : null}})", R"({"k":[1,2],"a":{"b":null}})"},
      {R"([ "x" , 2 ])", R"(["x",2])"},
  };
  for (const auto& c : cases) EXPECT_EQ(parseAny(j(c.json)), c.text) << c.json;
}

// Calls the handler registered under `name` the way the dispatcher does.
std::string call(const std::string& name, const char* data) {
  return tilvaneVars->registry.get(name)->nativeCallback(j(data));
}

struct AdapterCase {
  const char* data;
  const char* reply;  // nullptr: an error is expected
  const char* error;  // message of a ServerException, or nullptr for any other error
};

TEST(Adapters, OneStringTakesTheFirstElement) {
  add("one", OneStringHandler([](const std::string& v) { return "<" + v + ">"; }));
  const std::string tooFew = "Called request 'one' needs to contain at least 1 argument";
  // "data" that is no array at all says so.
  const std::string notArray[] = {tooFew + ": its \"data\" must be an array, not string",
                                  tooFew + ": its \"data\" must be an array, not null",
                                  tooFew + ": its \"data\" must be an array, not number"};
  const AdapterCase cases[] = {
      {R"(["a","b"])", "<a>", nullptr},
      {"[1]", "<1>", nullptr},
      {"[null]", "<null>", nullptr},
      {R"([{"k": 1}])", R"(<{"k":1}>)", nullptr},
      {R"(["q\"uote"])", R"(<q"uote>)", nullptr},
      {"[]", nullptr, tooFew.c_str()},
      {R"("bare")", nullptr, notArray[0].c_str()},
      {"null", nullptr, notArray[1].c_str()},
      {"5", nullptr, notArray[2].c_str()},
      {"{}", nullptr, tooFew.c_str()},
      {R"({"k":"v"})", nullptr, nullptr},  // an object with members is no argument list
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.data);
    if (c.reply) {
      EXPECT_EQ(call("one", c.data), c.reply);
    } else if (c.error) {
      try {
        call("one", c.data);
        ADD_FAILURE() << "no error";
      } catch (const ServerException& e) {
        EXPECT_EQ(e.what(), std::string(c.error));
      }
    } else {
      EXPECT_THROW(call("one", c.data), Json::type_error);
    }
  }
}

TEST(Adapters, TwoStringsTakeTheFirstTwoElements) {
  add("two", TwoStringHandler([](const std::string& a, const std::string& b) { return a + "|" + b; }));
  EXPECT_EQ(call("two", R"(["a","b","c"])"), "a|b");
  EXPECT_EQ(call("two", R"([1,{"x":true}])"), R"(1|{"x":true})");
  const std::string tooFew = "Called request 'two' contains less than 2 arguments";
  const std::pair<const char*, std::string> refused[] = {
      {R"(["a"])", tooFew},
      {"[]", tooFew},
      {"null", tooFew + ": its \"data\" must be an array, not null"},
      {R"("ab")", tooFew + ": its \"data\" must be an array, not string"},
  };
  for (const auto& [data, message] : refused) {
    try {
      call("two", data);
      ADD_FAILURE() << data;
    } catch (const ServerException& e) {
      EXPECT_EQ(e.what(), message) << data;
    }
  }
  EXPECT_THROW(call("two", R"({"a":1,"b":2})"), Json::type_error);
}

// A large string is handed over as the message holds it, not as a copy.
TEST(Adapters, StringElementsReachTheHandlerUncopied) {
  const Json values = Json::array({std::string(1 << 20, 'x') + "end", "second"});
  const std::string* seen[2] = {};
  add("bigOne", OneStringHandler([&](const std::string& v) {
        seen[0] = &v;
        return std::to_string(v.size());
      }));
  add("bigTwo", TwoStringHandler([&](const std::string& a, const std::string& b) {
        seen[0] = &a;
        seen[1] = &b;
        return a.substr(a.size() - 3) + b;
      }));
  EXPECT_EQ(tilvaneVars->registry.get("bigOne")->nativeCallback(values), std::to_string((1 << 20) + 3));
  EXPECT_EQ(seen[0], &values[0].get_ref<const std::string&>());
  EXPECT_EQ(tilvaneVars->registry.get("bigTwo")->nativeCallback(values), "endsecond");
  EXPECT_EQ(seen[0], &values[0].get_ref<const std::string&>());
  EXPECT_EQ(seen[1], &values[1].get_ref<const std::string&>());
}

TEST(Adapters, NoArgumentIgnoresTheValueAndBaseFormSeesItWhole) {
  add("none", NoArgHandler([] { return std::string("fixed"); }));
  EXPECT_EQ(call("none", R"({"anything":[1]})"), "fixed");
  add("whole", JsonHandler([](const Json& v) { return v.dump(); }), "custom sig");
  EXPECT_EQ(call("whole", R"({"b":1,"a":2})"), R"({"b":1,"a":2})");  // arrival order kept
}

TEST(Registry, SecondRegistrationReplacesEntryAndSignature) {
  add("dup", NoArgHandler([] { return std::string("A"); }));
  add("dup", JsonHandler([](const Json&) { return std::string("B"); }), "sigB");
  EXPECT_EQ(call("dup", "[]"), "B");

  const Json listing = Json::parse(tilvaneVars->registry.listing());
  int seen = 0;
  for (const auto& pair : listing) {
    ASSERT_EQ(pair.size(), 2u);
    if (pair[0] == "dup") {
      ++seen;
      EXPECT_EQ(pair[1], "sigB");
    }
  }
  EXPECT_EQ(seen, 1);
}

TEST(Registry, ListingNamesEveryEntryWithItsSignature) {
  add("sig1", OneStringHandler([](const std::string& v) { return v; }));
  add("sig2", TwoStringHandler([](const std::string& a, const std::string&) { return a; }));
  const Json listing = Json::parse(tilvaneVars->registry.listing());
  std::map<std::string, std::string> byName;
  for (const auto& pair : listing) byName[pair[0]] = pair[1];
  EXPECT_EQ(byName.at("getRequests"), "");
  EXPECT_EQ(byName.at("sig1"), "string");
  EXPECT_EQ(byName.at("sig2"), "string, string");
  EXPECT_EQ(byName.size(), tilvaneVars->registry.size());
  // The reply does not depend on the request's value.
  EXPECT_EQ(call("getRequests", R"(["x"])"), tilvaneVars->registry.listing());
}

// The handler is shared with the table, not copied per request: a handler
// with heavy captured state would otherwise pay for them on every call.
TEST(Registry, DispatchUsesTheRegisteredHandlerWithoutCopyingIt) {
  struct Counted {
    std::shared_ptr<std::atomic<int>> copies = std::make_shared<std::atomic<int>>(0);
    Counted() = default;
    Counted(const Counted& other) : copies(other.copies) { copies->fetch_add(1); }
    Counted(Counted&&) = default;
    std::string operator()(const Json& values) const { return values.dump(); }
  };
  Counted handler;
  const auto copies = handler.copies;
  add("counted", JsonHandler(std::move(handler)), "");
  const int afterRegistration = copies->load();
  const Json message = Json::parse(R"({"request":"counted","data":[1]})");
  for (int i = 0; i < 3; ++i) EXPECT_EQ(dispatchJsonRequest(message), "[1]");
  std::string deferredReply;
  dispatchJsonRequest(message, detail::newReply("counted", {[&](ReplyOutcome outcome) { deferredReply = outcome.text; }, nullptr}));
  EXPECT_EQ(deferredReply, "[1]");
  EXPECT_EQ(copies->load(), afterRegistration);
  tilvaneVars->registry.erase("counted");
}

TEST(Registry, UnknownNameIsReqUnknown) {
  try {
    tilvaneVars->registry.get("no such request")->nativeCallback;
    FAIL();
  } catch (const ReqUnknownException& e) {
    EXPECT_STREQ(e.what(), R"(404 - Request unknown: "no such request")");
  }
}

TEST(Registry, RegistrationIsLoggedAtInfo) {
  test::LogCapture log;
  add("logged", NoArgHandler([] { return std::string(); }));
  EXPECT_TRUE(log.contains("INFO Adding request logged"));
}

TEST(Registry, RefusesANameOrSignatureThatIsNotUtf8) {
  const std::pair<std::string, std::string> cases[] = {
      {"\xff", "array"}, {"ok\xc3", "array"}, {"\xed\xa0\x80", ""}, {"okName", "sig\xfe"},
  };
  for (const auto& [name, signature] : cases) {
    EXPECT_THROW(add(name, JsonHandler([](const Json&) { return std::string(); }), signature),
                 std::invalid_argument)
        << name;
    EXPECT_FALSE(tilvaneVars->registry.contains(name)) << name;
  }
  // The listing that broke for good on such an entry still answers.
  EXPECT_NO_THROW(Json::parse(tilvaneVars->registry.listing()));
  // The C path reports it as it reports errors, with an ERROR line.
  test::LogCapture log;
  tilvane_add_argc_argv_rstr("\xff", [](int, char**) -> char* { return nullptr; }, nullptr, "");
  EXPECT_TRUE(log.contains("ERROR tilvane_add_argc_argv_rstr: Cannot add a request whose name is "
                           "not valid UTF-8"));
  EXPECT_NO_THROW(Json::parse(tilvaneVars->registry.listing()));
}

}  // namespace
}  // namespace tilvane
