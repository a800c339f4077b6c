// Typed handlers: what the page sends, what the function sees, what the page
// gets back; what is refused before the function runs; the deferred form.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "core/errorKinds.hpp"
#include "core/globals.hpp"
#include "testSupport.hpp"
#include "tilvane/tilvane.h"

namespace geometry {
// An unset label is left out of the JSON altogether instead of being written as null.
struct Point {
  double x = 0;
  double y = 0;
  std::optional<std::string> label;
};
// Written for nlohmann::json, as most code is; expose reaches it from the
// library's ordered Json too.
inline void to_json(nlohmann::json& j, const Point& p) {
  // This assignment replaces the whole value, so the label can be added only after it.
  j = {{"x", p.x}, {"y", p.y}};
  if (p.label) j["label"] = *p.label;
}
// A missing x or y makes at() throw, and a value of the wrong type makes get_to throw; the
// library's text then shows up in the refusal the page receives. A missing label is no error.
inline void from_json(const nlohmann::json& j, Point& p) {
  j.at("x").get_to(p.x);
  j.at("y").get_to(p.y);
  if (j.contains("label")) p.label = j.at("label").get<std::string>();
}
}  // namespace geometry

namespace tilvane {
namespace {

using namespace std::chrono_literals;
using geometry::Point;

// What the last typed handler saw, as compact JSON of its arguments.
thread_local std::string seen;
// Counts the runs of the handlers below across all threads, whereas seen is separate for each
// thread and must be read on the thread that ran the handler.
std::atomic<int> calls{0};

template <class... A>
void see(const A&... args) {
  ++calls;
  // Starting from an explicit array keeps each argument one element: a vector of 1, 2 and 3 is
  // seen as [[1,2,3]], and no arguments as [].
  Json all = Json::array();
  (all.push_back(Json(args)), ...);
  seen = all.dump();
}

// The data is parsed from text so that the way a number was written survives: 3.0 arrives as a
// floating-point value and 3 as an integer.
Json message(const std::string& name, const std::string& data) {
  return Json{{"request", name}, {"data", Json::parse(data)}};
}

class Expose : public ::testing::Test {
 protected:
  // Registered once for the suite, as none of these handlers uses the fixture object. Several
  // return something other than their input, so a reply that merely echoed the request would fail.
  static void SetUpTestSuite() {
    expose("int", [](int v) { see(v); return v; });
    expose("int64", [](std::int64_t v) { see(v); return v; });
    expose("uint64", [](std::uint64_t v) { see(v); return v; });
    expose("double", [](double v) { see(v); return v; });
    expose("bool", [](bool v) { see(v); return !v; });
    expose("string", [](const std::string& v) { see(v); return v + "!"; });
    // Returning the optional itself shows that an empty one goes back to the page as null.
    expose("optional", [](std::optional<int> v) { see(v ? Json(*v) : Json()); return v; });
    expose("vector", [](std::vector<int> v) { see(v); return std::vector<int>(v.rbegin(), v.rend()); });
    expose("map", [](const std::map<std::string, std::vector<std::string>>& m) {
      see(m);
      return m.size();
    });
    expose("any", [](const Json& v) { see(v); return v; });
    expose("point", [](Point p) {
      // Goes through plain nlohmann::json, which sorts its keys, so the label is seen ahead of x
      // and y.
      see(Json(nlohmann::json(p)));
      return Point{p.y, p.x, p.label};
    });
    expose("two", [](int a, const std::string& b) { see(a, b); return std::to_string(a) + b; });
    expose("none", [] { see(); });
    // The last parameter may be left out by the page. It then arrives empty, is seen as null and
    // gives the reply "-".
    expose("trailing", [](int a, std::optional<std::string> b) {
      see(a, b ? Json(*b) : Json());
      return b.value_or("-");
    });
    // Raises the counter itself because it does not call see().
    expose("throws", [](int) -> int { ++calls; throw std::runtime_error("disk full"); });
  }

  // Gives back the reply text, or lets the dispatcher's exception pass to the test.
  std::string dispatch(const std::string& name, const std::string& data) {
    return dispatchJsonRequest(message(name, data));
  }
};

struct RoundTrip {
  const char* request;
  const char* sent;   // the "data" array
  const char* sees;   // the arguments as the function got them, as JSON
  const char* reply;  // the reply text the page parses
};

TEST_F(Expose, ValuesArriveConvertedAndGoBackAsJson) {
  // The large int64 value is 2^53 + 1, which a double would round to 9007199254740992, so the case
  // fails if integers take a detour through double. The limits of int64 and uint64 guard the ends
  // of the ranges in the same way.
  const RoundTrip cases[] = {
      {"int", "[42]", "[42]", "42"},
      {"int", "[-7]", "[-7]", "-7"},
      {"int", "[3.0]", "[3]", "3"},  // a whole number written with a fraction
      {"int64", "[9007199254740993]", "[9007199254740993]", "9007199254740993"},
      {"int64", "[-9223372036854775808]", "[-9223372036854775808]", "-9223372036854775808"},
      {"uint64", "[18446744073709551615]", "[18446744073709551615]", "18446744073709551615"},
      {"double", "[2.5]", "[2.5]", "2.5"},
      {"double", "[1e300]", "[1e+300]", "1e+300"},
      {"double", "[7]", "[7.0]", "7.0"},
      {"bool", "[true]", "[true]", "false"},
      {"string", R"(["héllo ✓ 😀"])", R"(["héllo ✓ 😀"])", R"("héllo ✓ 😀!")"},
      {"string", R"(["q\"uote\\ \n\u0001"])", R"(["q\"uote\\ \n\u0001"])", R"("q\"uote\\ \n\u0001!")"},
      {"string", R"([""])", R"([""])", R"("!")"},
      {"optional", "[5]", "[5]", "5"},
      {"optional", "[null]", "[null]", "null"},
      {"vector", "[[1,2,3]]", "[[1,2,3]]", "[3,2,1]"},
      {"vector", "[[]]", "[[]]", "[]"},
      {"map", R"([{"b":["x"],"a":[]}])", R"([{"a":[],"b":["x"]}])", "2"},
      {"any", R"([{"z":1,"a":[null,true,{"k":"v"}],"u":"ü"}])", R"([{"z":1,"a":[null,true,{"k":"v"}],"u":"ü"}])",
       R"({"z":1,"a":[null,true,{"k":"v"}],"u":"ü"})"},
      {"any", "[null]", "[null]", "null"},
      {"any", "[[[[[1]]]]]", "[[[[[1]]]]]", "[[[[1]]]]"},
      {"point", R"([{"x":1,"y":2.5}])", R"([{"x":1.0,"y":2.5}])", R"({"x":2.5,"y":1.0})"},
      {"point", R"([{"x":1,"y":2,"label":"東京"}])", R"([{"label":"東京","x":1.0,"y":2.0}])",
       R"({"label":"東京","x":2.0,"y":1.0})"},
      {"two", R"([4,"x"])", R"([4,"x"])", R"("4x")"},
      {"none", "[]", "[]", "null"},
      {"trailing", "[1]", "[1,null]", R"("-")"},
      {"trailing", R"([1,"b"])", R"([1,"b"])", R"("b")"},
  };
  for (const RoundTrip& c : cases) {
    // Cleared so that a handler that never ran cannot pass with what the case before it left
    // behind.
    seen.clear();
    EXPECT_EQ(dispatch(c.request, c.sent), c.reply) << c.request << " " << c.sent;
    EXPECT_EQ(seen, c.sees) << c.request << " " << c.sent;
  }
}

struct Refusal {
  const char* request;
  const char* sent;
  const char* message;
};

TEST_F(Expose, ArgumentsThatDoNotFitAreRefusedBeforeTheFunctionRuns) {
  // Arguments are counted from 1 but elements inside them from 0, so the "x" in [[1,"x"]] is
  // argument 1[1], and a map entry is named by its key. 4294967296 is 2^32, which must be refused
  // by range and not wrap to 0.
  const Refusal cases[] = {
      {"two", R"([1,"x",3])", "expected 2 arguments, got 3"},
      {"two", "[1]", "expected 2 arguments, got 1"},
      {"none", "[1]", "expected 0 arguments, got 1"},
      {"int", "[]", "expected 1 argument, got 0"},
      {"trailing", "[]", "expected 1 to 2 arguments, got 0"},
      {"two", R"(["abc","x"])", R"(argument 1: expected integer, got "abc")"},
      {"two", "[1,2]", "argument 2: expected string, got 2"},
      {"int", "[2.5]", "argument 1: expected integer, got 2.5"},
      {"int", "[true]", "argument 1: expected integer, got true"},
      {"int", "[4294967296]", "argument 1: expected integer from -2147483648 to 2147483647, got 4294967296"},
      {"uint64", "[-1]", "argument 1: expected integer from 0 to 18446744073709551615, got -1"},
      {"int64", "[18446744073709551615]",
       "argument 1: expected integer from -9223372036854775808 to 9223372036854775807, got 18446744073709551615"},
      {"double", R"(["1"])", R"(argument 1: expected number, got "1")"},
      {"bool", "[1]", "argument 1: expected boolean, got 1"},
      {"string", "[null]", "argument 1: expected string, got null"},
      {"optional", R"(["5"])", R"(argument 1: expected integer, got "5")"},
      {"vector", R"([[1,"x"]])", R"(argument 1[1]: expected integer, got "x")"},
      {"vector", R"([{"a":1}])", R"(argument 1: expected array, got {"a":1})"},
      {"map", R"([{"a":[1]}])", R"(argument 1["a"][0]: expected string, got 1)"},
      {"point", R"([{"x":1}])", R"(argument 1: expected geometry::Point, got {"x":1} (key 'y' not found))"},
      {"point", R"([{"x":"a","y":2}])",
       R"(argument 1: expected geometry::Point, got {"x":"a","y":2} (type must be number, but is string))"},
      {"int", "5", "the request's data: expected an array of arguments, got 5"},
      {"int", R"({"a":1})", R"(the request's data: expected an array of arguments, got {"a":1})"},
  };
  for (const Refusal& c : cases) {
    // Taken afresh for each case, so one unexpected run is reported once and does not spoil the
    // cases after it.
    const int before = calls;
    try {
      dispatch(c.request, c.sent);
      ADD_FAILURE() << c.request << " " << c.sent << " was not refused";
    } catch (...) {
      // current_exception has to be called while the catch block is active. Going through
      // pageErrorOf checks the kind, status and text the page would get.
      const auto page = errorKinds::pageErrorOf(std::current_exception());
      EXPECT_EQ(page.kind, ErrorKind::invalid) << c.sent;
      EXPECT_EQ(page.status, 400u) << c.sent;
      EXPECT_EQ(page.message, c.message) << c.request << " " << c.sent;
    }
    EXPECT_EQ(calls, before) << c.request << " " << c.sent << ": the function ran";
  }
  // A long value is shown cut, never half a UTF-8 character.
  try {
    // The value shown is cut after 60 bytes, the opening quote and 59 letters, and the ellipsis
    // stands for the rest, closing quote included.
    dispatch("int", "[\"" + std::string(100, 'e') + "é\"]");
    ADD_FAILURE() << "not refused";
  } catch (const ReqInvalidException& e) {
    EXPECT_EQ(std::string(e.what()), "argument 1: expected integer, got \"" + std::string(59, 'e') + "…");
  }
}

TEST_F(Expose, AFunctionThatThrowsFailsAsTheHandler) {
  try {
    dispatch("throws", "[1]");
    ADD_FAILURE() << "did not fail";
  } catch (...) {
    const auto page = errorKinds::pageErrorOf(std::current_exception());
    EXPECT_EQ(page.kind, ErrorKind::handler);
    EXPECT_EQ(page.status, 500u);
    // Searches for the handler's own words only, since pageErrorOf may put a prefix before them.
    EXPECT_NE(page.message.find("disk full"), std::string::npos) << page.message;
  }
}

TEST_F(Expose, GetRequestsListsTheParameterTypes) {
  // The suite registers no such handler: the library answers this name itself, with an array of
  // pairs of request name and parameter types.
  const Json listing = Json::parse(dispatch("getRequests", "[]"));
  std::map<std::string, std::string> signatures;
  for (const Json& pair : listing) signatures[pair[0]] = pair[1];
  EXPECT_EQ(signatures["two"], "integer, string");
  // An optional parameter is listed as its inner type followed by "or null".
  EXPECT_EQ(signatures["trailing"], "integer, string or null");
  EXPECT_EQ(signatures["none"], "");
  EXPECT_EQ(signatures["point"], "geometry::Point");
}

// The raw callables the text forms of add() used to take silently as another
// form: each is now bound by its own parameters.
TEST(AddByParameters, EachCallableIsBoundAsItsOwnForm) {
  add("whole", [](const Json& d) { return d.dump(); });
  // A handler taking one string gets the first element of data, and an element that is no string
  // arrives as its compact JSON text, here {"k":1}. The same parameter bound through expose
  // refuses such a value.
  add("first", [](const std::string& s) { return "<" + s + ">"; });
  add("pair", [](const std::string& a, std::string b) { return a + b; });
  add("nothing", [] { return std::string("n"); });
  // Takes a reply yet resolves before returning, and dispatch still hands back the text as it does
  // for the other forms.
  add("later", [](const Json& d, Reply r) { r.resolve(d.dump()); });
  EXPECT_EQ(dispatchJsonRequest(message("whole", R"([{"k":1},2])")), R"([{"k":1},2])");
  EXPECT_EQ(dispatchJsonRequest(message("first", R"([{"k":1},2])")), R"(<{"k":1}>)");
  EXPECT_EQ(dispatchJsonRequest(message("pair", R"(["a","b"])")), "ab");
  EXPECT_EQ(dispatchJsonRequest(message("nothing", "[]")), "n");
  EXPECT_EQ(dispatchJsonRequest(message("later", "[1]")), "[1]");
}

// A receiver as a renderer has one, with a bounded wait for the outcome.
struct Outcome {
  // Guards both the outcome and the progress list, as the callbacks may run on another thread than
  // the test.
  std::mutex mutex;
  std::condition_variable changed;
  std::optional<ReplyOutcome> outcome;
  std::vector<Json> progress;

  // The callbacks hold a pointer to this object, so it must outlive the reply they are given to;
  // the tests wait for the outcome before letting it go.
  detail::ReplyReceiver receiver() {
    return {[this](ReplyOutcome o) {
              std::lock_guard lock(mutex);
              outcome = std::move(o);
              changed.notify_all();
            },
            [this](const Json& v) {
              std::lock_guard lock(mutex);
              progress.push_back(v);
            }};
  }
  bool wait() {
    std::unique_lock lock(mutex);
    // The predicate covers an outcome that arrived before the wait began. After five seconds
    // without one the result is false, so a lost reply fails the test instead of hanging it.
    return changed.wait_for(lock, 5s, [&] { return outcome.has_value(); });
  }
};

TEST(ExposeDeferred, SettlesFromAnotherThreadWithProgressAndInAWorker) {
  // The handler returns while the detached thread is still working, so the thread takes its own
  // copies of n and reply.
  expose("halve", [](int n, TypedReply<double> reply) {
    std::thread([n, reply] {
      reply.progress(Json{{"step", 1}});
      reply.resolve(n / 2.0);
    }).detach();
  });
  add("halveInWorker", runInWorker(typed([](std::vector<int> v, TypedReply<std::vector<int>> reply) {
        // Progress is sent before any work, which lets the refused case below prove by an empty
        // list that the function never began.
        reply.progress(static_cast<int>(v.size()));
        for (int& x : v) x /= 2;
        reply.resolve(v);
      })));
  expose("quiet", [](TypedReply<void> reply) { reply.resolve(); });

  // No reply is passed in, so the call has to wait until the other thread resolves: 5 / 2.0 comes
  // back as the text 2.5.
  EXPECT_EQ(dispatchJsonRequest(message("halve", "[5]")), "2.5");
  EXPECT_EQ(dispatchJsonRequest(message("quiet", "[]")), "null");

  Outcome ok;
  // With a reply passed in, the result goes to the receiver and not to the return value, so the
  // test must wait before it looks at the outcome.
  dispatchJsonRequest(message("halveInWorker", "[[4,6]]"), detail::newReply("halveInWorker", ok.receiver()));
  ASSERT_TRUE(ok.wait());
  EXPECT_TRUE(ok.outcome->resolved);
  EXPECT_EQ(ok.outcome->text, "[2,3]");
  // The function reports progress before it resolves, so the value is there once the wait has
  // ended.
  EXPECT_EQ(ok.progress, std::vector<Json>{Json(2)});

  // Refused on the worker before the function runs, as kind invalid.
  Outcome refused;
  dispatchJsonRequest(message("halveInWorker", R"([["x"]])"), detail::newReply("halveInWorker", refused.receiver()));
  ASSERT_TRUE(refused.wait());
  EXPECT_FALSE(refused.outcome->resolved);
  const auto page = errorKinds::pageErrorOf(*refused.outcome);
  EXPECT_EQ(page.kind, ErrorKind::invalid);
  EXPECT_EQ(page.message, R"(argument 1[0]: expected integer, got "x")");
  EXPECT_TRUE(refused.progress.empty());

  // Cancelled: the function sees it through its typed reply.
  std::atomic<bool> sawCancel{false};
  // Only leaves a callback and returns unsettled, so the wait below can end in time only if
  // cancelling runs that callback. The flag is set ahead of the reject, which makes it readable as
  // soon as the outcome arrives.
  expose("waits", [&sawCancel](TypedReply<int> reply) {
    reply.onCancel([&sawCancel, reply] {
      sawCancel = true;
      reply.reject(ErrorKind::cancelled, "gone");
    });
  });
  Outcome cancelled;
  Reply r = detail::newReply("waits", cancelled.receiver());
  // The canceller is taken from the same reply that dispatch receives and is called only after
  // dispatch has returned, when the callback is in place.
  const auto cancel = detail::canceller(r);
  dispatchJsonRequest(message("waits", "[]"), r);
  cancel();
  ASSERT_TRUE(cancelled.wait());
  EXPECT_TRUE(sawCancel);
  EXPECT_EQ(cancelled.outcome->kind, ErrorKind::cancelled);
}

// Reaches the row from each side: by kind, by its C code and name, and by the type of the
// exception.
TEST(ErrorKinds, InvalidIsARowOfTheTable) {
  const auto& row = errorKinds::row(ErrorKind::invalid);
  EXPECT_EQ(row.name, "invalid");
  EXPECT_EQ(row.status, 400u);
  EXPECT_EQ(row.cCode, TILVANE_ERROR_INVALID);
  EXPECT_STREQ(errorKindName(ErrorKind::invalid), "invalid");
  EXPECT_EQ(errorKinds::kindOf(std::make_exception_ptr(ReqInvalidException("x"))), ErrorKind::invalid);
}

}  // namespace
}  // namespace tilvane
