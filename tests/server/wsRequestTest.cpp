// Requests over "/ws": the token check a socket passes once, answers on the
// same socket by request number, progress, cancellation, and what a page that
// goes away leaves behind.
#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <future>
#include <thread>

#include "serverTestSupport.hpp"
#include "testHandlers.hpp"

namespace tilvane::test {
namespace {

// Replies of "held" requests by their first argument, until the test
// settles them.
class HeldReplies {
 public:
  // The handler keeps the reply and returns without settling it, so the request stays open. It
  // captures this object, which must outlive the server that calls it. The mutex is there because
  // the handler runs on the server's side while the test calls take().
  DeferredHandler handler() {
    return [this](const Json& data, Reply reply) {
      std::lock_guard lock(mutex_);
      // A second request with the same first argument replaces the reply held for the earlier one.
      held_.insert_or_assign(parseAny(data.at(0)), std::move(reply));
    };
  }
  // Waits until the handler has stored a reply under the key, and returns an empty optional if
  // none comes within the wait limit. A reply in hand thus also proves that the server has read
  // the request.
  std::optional<Reply> take(const std::string& key) {
    std::optional<Reply> reply;
    eventually([&] {
      std::lock_guard lock(mutex_);
      const auto it = held_.find(key);
      if (it == held_.end()) return false;
      reply = it->second;
      // No copy stays behind, so the request's fate depends on what the caller does with the reply
      // it gets.
      held_.erase(it);
      return true;
    });
    return reply;
  }

 private:
  std::mutex mutex_;
  std::map<std::string, Reply> held_;
};

// The data goes in as it stands and must be JSON already: request(7, "echo", R"(["a"])") gives
// {"request":"echo","data":["a"],"requestId":7}.
std::string request(int id, const std::string& name, const std::string& data = "[]") {
  return R"({"request":")" + name + R"(","data":)" + data + R"(,"requestId":)" + std::to_string(id) + "}";
}

// Sends a request and reads the next message: its answer, when nothing else
// is on its way to the page.
std::string ask(WsClient& page, int id, const std::string& name, const std::string& data = "[]") {
  page.sendText(request(id, name, data));
  return page.read();
}

// Tests compare whole message texts, so the order of the keys counts as well as their values.
std::string errorMessage(int id, const std::string& kind, const std::string& message, int status) {
  return Json{{"requestId", id}, {"error", {{"kind", kind}, {"message", message}, {"status", status}}}}.dump();
}

// The result is a JSON string even when its content is JSON itself, as with the answer to
// "getGlobalToken".
std::string resultMessage(int id, const std::string& result) {
  return Json{{"requestId", id}, {"result", result}}.dump();
}

class WsRequests : public ServerSettings {
 protected:
  void SetUp() override {
    ServerSettings::SetUp();
    registerTestHandlers();
    add("held", held_.handler(), "");
    add("echo", OneStringHandler([this](const std::string& v) {
          ++echoes_;
          return v + " echoed";
        }));
    add("throws", NoArgHandler([]() -> std::string { throw std::runtime_error("disk on fire"); }));
    processRenderer().connections.clear();
  }
  // The loop reads the settings: it ends before they are put back.
  void TearDown() override {
    server_.reset();
    ServerSettings::TearDown();
  }
  void startServer(bool withToken) {
    setUseGlobalToken(withToken);
    server_.emplace(folder_.indexFile());
  }
  unsigned short port() const { return server_->port(); }

  // A token as a POSTed "getGlobalToken" hands it out.
  std::string postedToken() {
    // A connection of its own, closed on return. The token is taken from the reply's
    // "global-token" header, not from its body.
    HttpClient client(port());
    return std::string(
        client.send(makeRequest(http::verb::post, "/api", requestBody("getGlobalToken")))["global-token"]);
  }

  HeldReplies held_;
  // Atomic because the handler adds to it on the loop thread while the test reads it on its own.
  std::atomic<int> echoes_{0};
  ServedFolder folder_;
  // Declared last and so destroyed first, before the folder, the counter and the held replies that
  // its handlers use.
  std::optional<ServerThread> server_;
};

TEST_F(WsRequests, WithATokenRequestsWaitForTheSocketsAuth) {
  startServer(true);
  WsClient page(port());

  // The refusal carries the request's number and leaves the socket open, so the same page can go
  // on to authenticate.
  EXPECT_EQ(ask(page, 1, "echo", R"(["a"])"), errorMessage(1, "denied", "403 - Token expired", 403));
  EXPECT_EQ(echoes_.load(), 0) << "no handler runs before auth";

  // "getGlobalToken" is answered always, with a fresh token beside the reply.
  page.sendText(request(2, "getGlobalToken"));
  // Parsed rather than compared as text, because the token differs from run to run.
  const Json tokenReply = Json::parse(page.read());
  EXPECT_EQ(tokenReply["requestId"], 2);
  EXPECT_EQ(tokenReply["result"], R"({"useGlobalToken":true})");
  const std::string token = tokenReply["token"];
  // 32 bytes in Base64: eleven groups of four characters, the last one padded.
  ASSERT_EQ(token.size(), 44u);

  // Each is checked as the POST gate checks the header; a failure leaves
  // the socket refusing requests.
  const std::string notIssued(43, 'A');
  // notIssued with its "=" has the 44 characters of a real token and decodes to 32 bytes, so
  // neither length nor form gives it away. The number 42 stands for an auth that is no string. The
  // good token comes last, to show that failed attempts do not shut the socket out.
  const std::vector<std::pair<Json, std::string>> auths{
      {"", "denied"},
      {"short", "denied"},
      {notIssued + "=", "denied"},
      {std::string(40, 'A'), "denied"},  // decodes to 30 bytes: too short
      {"!!!!" + notIssued, "denied"},   // not Base64
      {42, "denied"},
      {token, "ok"},
  };
  for (const auto& [auth, answer] : auths) {
    SCOPED_TRACE(auth.dump());
    page.sendText(Json{{"auth", auth}}.dump());
    // The extra parentheses keep the macro from taking the comma inside the braces as the start of
    // another argument.
    EXPECT_EQ(page.read(), (Json{{"auth", answer}}.dump()));
  }
  // The request itself holds no token: the socket remembers that it passed.
  EXPECT_EQ(ask(page, 3, "echo", R"(["a"])"), resultMessage(3, "a echoed"));

  // A token handed out over POST passes as well, on a socket of its own;
  // the first socket stays authorised.
  WsClient second(port());
  second.sendText(Json{{"auth", postedToken()}}.dump());
  EXPECT_EQ(second.read(), R"({"auth":"ok"})");
  EXPECT_EQ(ask(second, 1, "echo", R"(["b"])"), resultMessage(1, "b echoed"));
  EXPECT_EQ(ask(page, 4, "echo", R"(["c"])"), resultMessage(4, "c echoed"));
}

// With the gate off, an "auth" message is still answered "ok" whatever it holds, and
// "getGlobalToken" still hands out a token, so a page can take the same steps either way.
TEST_F(WsRequests, WithoutATokenRequestsAreAnsweredAtOnce) {
  startServer(false);
  WsClient page(port());
  EXPECT_EQ(ask(page, 7, "echo", R"(["a"])"), resultMessage(7, "a echoed"));
  page.sendText(R"({"auth":"anything"})");
  EXPECT_EQ(page.read(), R"({"auth":"ok"})");
  page.sendText(request(8, "getGlobalToken"));
  const Json reply = Json::parse(page.read());
  EXPECT_EQ(reply["result"], R"({"useGlobalToken":false})");
  EXPECT_EQ(reply["token"].get<std::string>().size(), 44u);
}

TEST_F(WsRequests, FailuresCarryKindMessageAndTheStatusPostWouldGet) {
  startServer(false);
  WsClient page(port());
  struct Case {
    std::string message;
    std::string expected;
  };
  const std::vector<Case> cases{
      {request(1, "noSuchRequest"), errorMessage(1, "unknown", R"(404 - Request unknown: "noSuchRequest")", 404)},
      {request(2, "throws"), errorMessage(2, "handler", "server error: disk on fire", 500)},
      {R"({"request":"echo","requestId":3})", errorMessage(3, "internal", "request doesn't contain valid json", 500)},
      {request(4, "echo"), errorMessage(4, "handler", "Called request 'echo' needs to contain at least 1 argument", 500)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    page.sendText(c.message);
    EXPECT_EQ(page.read(), c.expected);
  }

  // Deferred rejections, by their kind; a reply let go unsettled is internal.
  const std::vector<std::pair<std::function<void(const Reply&)>, std::string>> settles{
      {[](const Reply& r) { r.reject(ErrorKind::timeout, "took too long"); },
       errorMessage(10, "timeout", "server error: took too long", 504)},
      {[](const Reply& r) { r.reject(ErrorKind::denied, "not you"); }, errorMessage(10, "denied", "not you", 403)},
      {[](const Reply&) {},
       errorMessage(10, "internal",
                    "server error: Request 'held' was never answered: its handler let the reply go without settling it",
                    500)},
  };
  for (const auto& [settle, expected] : settles) {
    page.sendText(request(10, "held", R"(["x"])"));
    {
      std::optional<Reply> reply = held_.take("x");
      ASSERT_TRUE(reply);
      settle(*reply);
    }
    EXPECT_EQ(page.read(), expected);
  }

  // Messages that are none of the channel's own get no answer.
  for (const char* other : {R"({"request":"echo","data":["no id"]})", R"([1,2])", "not json",
                            R"({"cancel":"1"})", R"([{"requestId":1}])", R"({"data":{"requestId":1}})"})
    page.sendText(other);
  EXPECT_EQ(ask(page, 11, "echo", R"(["after"])"), resultMessage(11, "after echoed"));
  EXPECT_EQ(echoes_.load(), 1);
}

// A page's promise waits for the answer under its own number: every message
// that names one gets exactly one, under that very number, also when the
// message cannot be read or the number cannot be carried exactly.
TEST_F(WsRequests, EveryMessageThatNamesARequestIdGetsOneAnswerUnderIt) {
  tilvaneSettings.maxJsonDepth = 8;
  startServer(false);
  WsClient page(port());
  const std::string invalid = "request doesn't contain valid json";
  const std::string badId = "server error: requestId must be an integer from -2^63 to 2^63-1";
  const std::string deep = std::string(20, '[') + std::string(20, ']');
  const auto error = [](const Json& id, const std::string& message) {
    return Json{{"requestId", id}, {"error", {{"kind", "internal"}, {"message", message}, {"status", 500}}}}.dump();
  };
  const struct {
    std::string message;
    std::string answer;
  } cases[] = {
      {R"({"data":[],"requestId":5})", error(5, invalid)},
      {R"({"request":"echo","data":)" + deep + R"(,"requestId":6})", error(6, invalid)},
      {R"({"requestId":7,"request":"echo","data":)" + deep + "}", error(7, invalid)},
      {R"({"request":"echo","data":["a"],"requestId":8)", error(8, invalid)},
      {R"({"request":"echo","data":["a\"}"],"requestId":9,)", error(9, invalid)},
      {R"({"request":"echo","data":["a"],"requestId":18446744073709551615})",
       error(Json(std::uint64_t{18446744073709551615u}), badId)},
      {R"({"request":"echo","data":["a"],"requestId":9223372036854775808})",
       error(Json(std::uint64_t{9223372036854775808u}), badId)},
      {R"({"request":"echo","data":["a"],"requestId":9223372036854775807})",
       resultMessage(0, "a echoed").replace(13, 1, "9223372036854775807")},
      {R"({"request":"echo","data":["a"],"requestId":-9223372036854775808})",
       resultMessage(0, "a echoed").replace(13, 1, "-9223372036854775808")},
      {R"({"request":"echo","data":["a"],"requestId":1.5})", error(1.5, badId)},
      {R"({"request":"echo","data":["a"],"requestId":"x"})", error("x", badId)},
      {R"({"request":"echo","data":["a"],"requestId":null})", error(nullptr, badId)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    page.sendText(c.message);
    EXPECT_EQ(page.read(), c.answer);
  }
  // Nothing more was sent for any of them: the next answer is this one's.
  EXPECT_EQ(ask(page, 11, "echo", R"(["after"])"), resultMessage(11, "after echoed"));
}

// Before its auth a page is sent only small messages' worth of reading: the
// auth message and "getGlobalToken" are small, and a large message closes
// the socket before it is read whole.
TEST_F(WsRequests, BeforeAuthALargeMessageIsNotRead) {
  tilvaneSettings.maxUnauthorisedBytes = 1000;
  startServer(true);
  const std::string large = request(1, "echo", R"([")" + std::string(5000, 'x') + R"("])");
  {
    WsClient page(port());
    try {
      page.sendText(large);
    } catch (const boost::system::system_error&) {
      // The server may cut the socket off before the message is out.
    }
    EXPECT_TRUE(page.readError()) << "the message was read";
  }
  WsClient page(port());
  page.sendText(request(2, "getGlobalToken"));
  const std::string token = Json::parse(page.read())["token"];
  page.sendText(Json{{"auth", token}}.dump());
  EXPECT_EQ(page.read(), R"({"auth":"ok"})");
  page.sendText(large);
  EXPECT_EQ(page.read(), resultMessage(1, std::string(5000, 'x') + " echoed"));
}

TEST_F(WsRequests, AHeldRequestHoldsUpNeitherAnotherPagesRequestNorAPush) {
  startServer(false);
  setUseServer(true);
  WsClient waiting(port()), other(port());
  waiting.sendText(request(1, "held", R"(["slow"])"));
  // Once the reply is here, the request is known to be open on the server, so the answers below
  // really come while it waits.
  std::optional<Reply> reply = held_.take("slow");
  ASSERT_TRUE(reply);

  EXPECT_EQ(ask(other, 1, "echo", R"(["quick"])"), resultMessage(1, "quick echoed"));
  callJs("tick", "1");
  EXPECT_EQ(other.read(), R"({"function":"tick","args":["1"]})");
  EXPECT_EQ(waiting.read(), R"({"function":"tick","args":["1"]})") << "the push comes before the held reply";

  // Progress and the answer, from another thread, in the order given; the
  // progress reported after the answer is dropped.
  std::thread([&] {
    // Progress may be any JSON value; a number, an object and a string each arrive in their own
    // form.
    reply->progress(1);
    reply->progress(Json{{"half", true}});
    reply->progress("almost");
    reply->resolve("done");
    reply->progress("too late");
  }).join();
  EXPECT_EQ(waiting.read(), R"({"requestId":1,"progress":1})");
  EXPECT_EQ(waiting.read(), R"({"requestId":1,"progress":{"half":true}})");
  EXPECT_EQ(waiting.read(), R"({"requestId":1,"progress":"almost"})");
  EXPECT_EQ(waiting.read(), resultMessage(1, "done"));
  // A "too late" that had been sent would turn up here, ahead of the answer to request 2.
  EXPECT_EQ(ask(waiting, 2, "echo", R"(["next"])"), resultMessage(2, "next echoed"));
}

// Progress posted from a thread while the loop is busy, then the answer made
// on the loop: the answer must not overtake it.
TEST_F(WsRequests, AnAnswerOnTheLoopDoesNotOvertakeProgressPostedBefore) {
  std::promise<void> go;
  // Holds the handler, and with it the loop, until the test has reported its progress. The
  // handler's wait is bounded, so a test that fails before go.set_value() does not block the loop
  // for good.
  std::shared_future<void> released = go.get_future().share();
  std::atomic<bool> entered{false};
  std::mutex mutex;
  std::optional<Reply> toResolve;
  add("resolveOnLoop", NoArgHandler([&] {
        entered = true;
        released.wait_for(waitLimit);
        // The mutex guards toResolve, which the test thread fills and reports progress on and the
        // loop thread resolves.
        std::lock_guard lock(mutex);
        toResolve->resolve("done");
        return std::string("resolved");
      }));
  startServer(false);
  WsClient page(port()), other(port());
  page.sendText(request(1, "held", R"(["x"])"));
  {
    std::optional<Reply> reply = held_.take("x");
    ASSERT_TRUE(reply);
    std::lock_guard lock(mutex);
    toResolve = std::move(reply);
  }
  // Sent from the other page, so that the first page receives messages of request 1 alone.
  other.sendText(request(1, "resolveOnLoop"));
  // Progress must not be reported before the loop is inside the handler; an idle loop could send
  // it at once and the order would prove nothing.
  ASSERT_TRUE(eventually([&] { return entered.load(); }));
  {
    std::lock_guard lock(mutex);
    toResolve->progress("first");  // the loop is busy: this one waits in its queue
  }
  go.set_value();
  // "first" was queued while the loop was held and "done" was made on the loop itself, so an
  // answer written directly would arrive here first.
  EXPECT_EQ(page.read(), R"({"requestId":1,"progress":"first"})");
  EXPECT_EQ(page.read(), resultMessage(1, "done"));
  EXPECT_EQ(other.read(), resultMessage(1, "resolved"));
}

TEST_F(WsRequests, ACancelReachesTheHandlerAndItsLateAnswerIsNotSent) {
  startServer(false);
  WsClient page(port());
  page.sendText(request(5, "held", R"(["a"])"));
  page.sendText(request(6, "held", R"(["b"])"));
  // Both requests have reached their handler before the cancel is sent, so it meets an open
  // request.
  std::optional<Reply> a = held_.take("a"), b = held_.take("b");
  ASSERT_TRUE(a && b);
  std::atomic<bool> told{false};
  a->onCancel([&] { told = true; });

  page.sendText(R"({"cancel":5})");
  page.sendText(R"({"cancel":99})");  // no such request: ignored
  EXPECT_TRUE(eventually([&] { return a->cancelled(); }));
  // Checked without waiting: the callback has to have run by the time cancelled() is seen to be
  // true.
  EXPECT_TRUE(told.load());
  EXPECT_FALSE(b->cancelled());
  a->resolve("nobody waits");
  a->progress("nobody either");
  b->resolve("b answered");
  // The answer and progress for request 5 were given before b's answer, so either would be read
  // here if it were sent.
  EXPECT_EQ(page.read(), resultMessage(6, "b answered")) << "nothing is sent for the cancelled request";

  // A number is free again once its request has settled.
  EXPECT_EQ(ask(page, 6, "echo", R"(["again"])"), resultMessage(6, "again echoed"));
}

TEST_F(WsRequests, APageThatGoesAwayCancelsEveryRequestItLeftOpen) {
  startServer(false);
  HttpClient client(port());
  // Asked over plain HTTP, a connection that does not count as a page itself.
  const auto pages = [&] {
    return client.send(makeRequest(http::verb::post, "/api", requestBody("countPages"))).body();
  };
  // A page can leave with a close handshake or by its socket just closing, when the client object
  // is destroyed; both must cancel its requests.
  for (const bool closeHandshake : {true, false}) {
    SCOPED_TRACE(closeHandshake ? "closed" : "dropped");
    // Declared outside the page's block, so that the replies outlive the page and can be asked
    // about afterwards.
    std::optional<Reply> first, second;
    {
      WsClient page(port());
      page.sendText(request(1, "held", R"(["first"])"));
      page.sendText(request(2, "held", R"(["second"])"));
      // Taking both replies first makes sure the server has read the requests before the page goes
      // away.
      first = held_.take("first");
      second = held_.take("second");
      ASSERT_TRUE(first && second);
      if (closeHandshake) page.close();
    }
    EXPECT_TRUE(eventually([&] { return first->cancelled() && second->cancelled(); }));
    first->resolve("to nobody");
    EXPECT_TRUE(eventually([&] { return pages() == "0"; }));
  }
}

TEST_F(WsRequests, RequestsAreRecordedAsPostedOnesAndTokensAreNeverLogged) {
  ScratchDir dir;
  tilvaneVars->requestLog = {};
  enableRequestLogger();
  LogCapture log;
  startServer(true);
  const std::string token = postedToken();
  WsClient page(port());
  page.sendText(Json{{"auth", token}}.dump());
  EXPECT_EQ(page.read(), R"({"auth":"ok"})");
  page.sendText(R"({"request": "echo", "data": ["abc"], "requestId": 1})");
  EXPECT_EQ(page.read(), resultMessage(1, "abc echoed"));
  page.sendText(request(2, "getGlobalToken"));
  const std::string freshToken = Json::parse(page.read())["token"];
  page.sendText(R"({"auth":")" + token);  // not JSON, yet it holds a token

  HttpClient client(port());
  auto posted = makeRequest(http::verb::post, "/api", requestBody("echo", R"(["abc"])"));
  posted.set("global-token", token);
  EXPECT_EQ(client.send(posted).body(), "abc echoed");
  tilvaneVars->requestLog = {};

  const std::string line = R"({"request":"echo","data":["abc"]})";
  EXPECT_EQ(readAll(dir.path() / "requests.log"), line + "\n" + line + "\n")
      << "a /ws request leaves the line a POSTed one does; getGlobalToken none";
  EXPECT_TRUE(eventually([&] {
    return log.contains(R"-(INFO Received packet: {"auth":"(token hidden)"})-");
  }));
  EXPECT_TRUE(log.contains(R"(INFO Received packet: {"request": "echo", "data": ["abc"], "requestId": 1})"));
  for (const auto& logged : log.lines()) {
    EXPECT_EQ(logged.find(token), std::string::npos) << logged;
    EXPECT_EQ(logged.find(freshToken), std::string::npos) << logged;
  }
}

TEST_F(WsRequests, TheUpgradePassesTheHostAndOriginChecks) {
  startServer(false);
  // The client's Host names the port, as a browser's does.
  const std::string authority = "127.0.0.1:" + std::to_string(port());
  const std::string self = "http://" + authority;
  struct Case {
    WsClient::Options options;
    bool opens;
  };
  const std::vector<Case> cases{
      {{.host = "127.0.0.1"}, true},
      {{.host = authority, .origin = self}, true},
      {{.host = "evil.test"}, false},
      {{.host = authority, .origin = "http://evil.test:" + std::to_string(port())}, false},
      {{.host = authority, .origin = "http://127.0.0.1:1"}, false},
      {{.host = authority, .origin = "null"}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.options.host + " " + c.options.origin.value_or("(no origin)"));
    std::optional<WsClient> page;
    // A refused handshake throws from the constructor and leaves the optional empty, which the
    // check below compares with what the case expects.
    try {
      page.emplace(port(), c.options);
    } catch (const boost::system::system_error&) {
    }
    ASSERT_EQ(page.has_value(), c.opens);
    if (!page) continue;
    EXPECT_EQ(ask(*page, 1, "echo", R"(["a"])"), resultMessage(1, "a echoed"));
  }
  // Two of the six cases open a socket, and each of those sends one "echo".
  EXPECT_EQ(echoes_.load(), 2);
}

TEST_F(WsRequests, RepliesToAPageThatDoesNotReadAreBoundByThePushQueue) {
  // Four replies of 64 KiB fill this limit. The 400 requests below ask for 25 MiB, which leaves
  // plenty for what the system's socket buffers take in before replies start to queue on the
  // server.
  tilvaneSettings.maxPushQueueBytes = 256 * 1024;
  add("big", NoArgHandler([] { return std::string(64 * 1024, 'r'); }));
  startServer(false);
  WsClient page(port());
  // The page sends and never reads: its replies pile up until it is dropped.
  LogCapture log;
  for (int i = 0; i < 400; ++i) {
    try {
      page.sendText(request(i, "big"));
    } catch (const boost::system::system_error&) {
      // Once the server has dropped the page, sending fails; that is the expected end here, not a
      // failure of the test.
      break;  // dropped already
    }
  }
  // Polled, because the server may still be working through the requests after the last one was
  // sent.
  EXPECT_TRUE(eventually([&] {
    for (const auto& line : log.lines())
      if (line.starts_with("WARN Page dropped: ")) return true;
    return false;
  }));
}

}  // namespace
}  // namespace tilvane::test
