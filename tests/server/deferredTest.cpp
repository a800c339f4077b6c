// Deferred handlers in server mode: a request that waits for its answer
// holds up neither other connections nor the pushes to open pages.
#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <optional>
#include <thread>

#include <boost/asio/write.hpp>

#include "serverTestSupport.hpp"

namespace tilvane::test {
namespace {

// Replies of "held" requests, kept until the test settles them.
class HeldReplies {
 public:
  // The handler settles nothing: it only queues the reply, so the request stays open until the
  // test acts. The push runs on the thread that calls the handler while take() runs on the test's
  // thread, hence the mutex. The lambda keeps a bare this, so the object must outlive the requests
  // it holds.
  DeferredHandler handler() {
    return [this](const Json&, Reply reply) {
      std::lock_guard lock(mutex_);
      held_.push_back(std::move(reply));
    };
  }
  // The oldest held reply, once there is one (bounded).
  std::optional<Reply> take() {
    std::optional<Reply> reply;
    // Each try takes the lock afresh and lets it go again, so the handler can get in between two
    // tries. If the time runs out, the optional stays empty, which is why callers assert on it
    // first.
    eventually([&] {
      std::lock_guard lock(mutex_);
      if (held_.empty()) return false;
      // The copy in the queue is erased as soon as it is taken. Otherwise the queue would keep a
      // second handle alive, and a test that drops its reply would not drop the last one.
      reply = held_.front();
      held_.erase(held_.begin());
      return true;
    });
    return reply;
  }

 private:
  std::mutex mutex_;
  std::vector<Reply> held_;
};

// The "held" handler leaves its requests open and "echo" answers at once, so one server can show a
// waiting request next to a finished one.
class Deferred : public ServerSettings {
 protected:
  void SetUp() override {
    ServerSettings::SetUp();
    // The requests below carry no token header, so the token check is switched off for them.
    setUseGlobalToken(false);
    add("held", held_.handler(), "");
    add("echo", OneStringHandler([](const std::string& v) { return v + " echoed"; }));
  }

  // A new client for each call means a connection of its own, so a held request cannot block a
  // later post merely by sharing its connection.
  static Response post(unsigned short port, const std::string& body) {
    return HttpClient(port).send(makeRequest(http::verb::post, "/api", body));
  }
  // A request on a thread of its own: its answer waits for the test.
  static std::future<Response> postLater(unsigned short port, std::string body) {
    // Port and body are captured by value because the thread outlives this call. A future from
    // std::async blocks in its destructor until the thread is done; the tests declare their reply
    // after the future, so on an early exit the reply goes first.
    return std::async(std::launch::async, [port, body] { return post(port, body); });
  }

  HeldReplies held_;
  ServedFolder folder_;
};

TEST_F(Deferred, AWaitingRequestHoldsUpNeitherOtherRequestsNorPushes) {
  ServerThread server(folder_.indexFile());
  setUseServer(true);
  // The page connects before the push is made, so that there is a receiver for it.
  WsClient page(server.port());
  auto slow = postLater(server.port(), R"({"request":"held","data":[]})");
  const std::optional<Reply> reply = held_.take();
  ASSERT_TRUE(reply);

  // Another page's request and a push complete while "held" waits.
  const Response other = post(server.port(), R"({"request":"echo","data":["abc"]})");
  EXPECT_EQ(other.result(), http::status::ok);
  EXPECT_EQ(other.body(), "abc echoed");
  callJs("tick", "1");
  EXPECT_EQ(page.read(), R"({"function":"tick","args":["1"]})");
  // A wait of zero only asks for the state: timeout here proves that "held" was still open after
  // both the echo and the push had completed.
  EXPECT_EQ(slow.wait_for(0s), std::future_status::timeout);

  // Settled from this thread, not the loop's.
  std::thread([&] { reply->resolve("late answer"); }).join();
  ASSERT_EQ(slow.wait_for(waitLimit), std::future_status::ready);
  const Response answer = slow.get();
  EXPECT_EQ(answer.result(), http::status::ok);
  EXPECT_EQ(answer.body(), "late answer");
  // 44 characters are the base64 form of 32 bytes: eleven groups of four, the last one padded. The
  // token comes even though the check is switched off.
  EXPECT_EQ(answer["global-token"].size(), 44u) << "a fresh token, as every answered request gets";
}

// Each way a deferred request can fail, and the answer the page gets.
TEST_F(Deferred, RejectionsAreAnsweredByTheirKind) {
  // One way to end a held request, with the status and the "value" text that the page must see for
  // it.
  struct Case {
    std::function<void(const Reply&)> settle;
    http::status status;
    std::string value;
  };
  // The handler and timeout kinds get "server error: " put before their text, while the
  // unknownRequest and denied kinds and a ServerException pass theirs on unchanged. The last case
  // settles nothing, so the answer must come from the reply's destruction.
  const std::vector<Case> cases{
      {[](const Reply& r) { r.reject(ErrorKind::handler, "disk on fire"); }, http::status::internal_server_error,
       "server error: disk on fire"},
      {[](const Reply& r) { r.fail(std::make_exception_ptr(ServerException("too few"))); },
       http::status::internal_server_error, "too few"},
      {[](const Reply& r) { r.reject(ErrorKind::unknownRequest, "404 - Request unknown"); },
       http::status::not_found, "404 - Request unknown"},
      {[](const Reply& r) { r.reject(ErrorKind::denied, "403 - Token expired"); }, http::status::forbidden,
       "403 - Token expired"},
      {[](const Reply& r) { r.reject(ErrorKind::timeout, "took too long"); }, http::status::gateway_timeout,
       "server error: took too long"},
      {[](const Reply&) {}, http::status::internal_server_error,
       "server error: Request 'held' was never answered: its handler let the reply go without settling it"},
  };
  ServerThread server(folder_.indexFile());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    auto pending = postLater(server.port(), R"({"request":"held","data":[]})");
    {
      // The inner block matters for the case that settles nothing: its answer is sent only once
      // this handle is gone, so waiting for the response inside the block would run into the time
      // limit.
      std::optional<Reply> reply = held_.take();
      ASSERT_TRUE(reply);
      c.settle(*reply);
    }  // the last handle goes here
    ASSERT_EQ(pending.wait_for(waitLimit), std::future_status::ready);
    const Response answer = pending.get();
    EXPECT_EQ(answer.result(), c.status);
    // The "error" member is the status number as text, so gateway_timeout gives "504", and the
    // HTTP status says the same.
    EXPECT_EQ(answer.body(), Json({{"error", std::to_string(static_cast<unsigned>(c.status))}, {"value", c.value}}).dump());
    // A rejected request gets no token, unlike the resolved one in the first test.
    EXPECT_EQ(answer.count("global-token"), 0u);
  }
}

TEST_F(Deferred, AStopCancelsWhatWaitsAndTheLoopEnds) {
  auto server = std::make_unique<ServerThread>(folder_.indexFile());
  auto pending = postLater(server->port(), R"({"request":"held","data":[]})");
  std::optional<Reply> reply = held_.take();
  ASSERT_TRUE(reply);
  std::atomic<int> cancelled{0};
  // Registered before the stop, so that the stop has a callback to run. The counter is atomic
  // because the callback may run on the loop's thread.
  reply->onCancel([&] { cancelled.fetch_add(1); });

  stopHttpServer();
  EXPECT_TRUE(server->waitForEnd()) << "a reply nobody settles must not keep the server running";
  EXPECT_TRUE(reply->cancelled());
  // The loop has ended by now, and the count shows that the callback ran once, not again for the
  // closing connection.
  EXPECT_EQ(cancelled.load(), 1);
  ASSERT_EQ(pending.wait_for(waitLimit), std::future_status::ready);
  const Response answer = pending.get();
  // The waiting client still gets a complete answer: the stop writes a 503 instead of just closing
  // the connection.
  EXPECT_EQ(answer.result(), http::status::service_unavailable);
  EXPECT_EQ(answer.body(), R"({"error":"503","value":"server error: the server stopped before the request was answered"})");
  // Settling after the loop has gone reaches nobody and harms nothing.
  reply->resolve("too late");
}

TEST_F(Deferred, AClientThatHangsUpCancelsItsRequest) {
  ServerThread server(folder_.indexFile());
  {
    asio::io_context io;
    // A bare socket is used because the client helper would wait for an answer, while this client
    // must leave in the middle of its request.
    tcp::socket client(io);
    client.connect(tcp::endpoint(asio::ip::address_v4::loopback(), server.port()));
    const std::string body = R"({"request":"held","data":[]})";
    // Content-Length is computed from the body, so the request is complete and reaches the
    // handler; the hang-up then hits a waiting request, not a half-read one.
    asio::write(client, asio::buffer("POST /api HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " +
                                     std::to_string(body.size()) + "\r\n\r\n" + body));
    std::optional<Reply> reply = held_.take();
    ASSERT_TRUE(reply);
    // The pause gives the loop time to report a cancellation wrongly; without it the check below
    // could pass just by being early.
    std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(reply->cancelled()) << "a client that waits is no hang-up";
    client.close();
    // The server notices the close on its own thread at some later moment, so the state is polled.
    EXPECT_TRUE(eventually([&] { return reply->cancelled(); }));
    reply->resolve("nobody reads this");
  }
  // The loop goes on serving.
  EXPECT_EQ(post(server.port(), R"({"request":"echo","data":["abc"]})").body(), "abc echoed");
}

TEST_F(Deferred, WorkerThreadsAnswerWhileTheLoopGoesOn) {
  // The promise is the gate that keeps the worker busy until the test opens it.
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  auto pool = std::make_shared<WorkerPool>(1, 4);
  // The job holds the flag and the future by value, through shared ownership, so neither depends
  // on the test's locals still being there.
  auto started = std::make_shared<std::atomic<bool>>(false);
  add("slow", runInWorker(OneStringHandler([released, started](const std::string& v) {
                            *started = true;
                            // The wait is bounded because a failed assertion leaves the test
                            // without opening the gate, and the future of the slow request would
                            // then block until the worker answers.
                            released.wait_for(waitLimit);
                            return v + " done";
                          }),
                          pool));
  ServerThread server(folder_.indexFile());
  auto slow = postLater(server.port(), R"({"request":"slow","data":["job"]})");
  // Once the flag is set, the job is inside the handler, so the echo below really runs beside a
  // busy worker and not ahead of it.
  ASSERT_TRUE(eventually([&] { return started->load(); }));
  EXPECT_EQ(post(server.port(), R"({"request":"echo","data":["abc"]})").body(), "abc echoed");
  release.set_value();
  ASSERT_EQ(slow.wait_for(waitLimit), std::future_status::ready);
  EXPECT_EQ(slow.get().body(), "job done");
}

}  // namespace
}  // namespace tilvane::test
