// The server-mode renderer: its one instance, the routing of each request
// (index page, files of the served folder, "/ws", the JSON endpoint) and the
// token gate in front of the dispatcher.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

#include "core/globals.hpp"
#include "server/connection.hpp"
#include "server/globalToken.hpp"
#include "server/server.hpp"

namespace tilvane::server {

inline constexpr std::uint64_t maxBodyBytes = 8 * 1024 * 1024;

// The default headers as a request found them when it started.
using DefaultHeader = std::shared_ptr<const std::vector<HeaderPair>>;

// The file of a reply goes out in pieces of this size, read into one small
// buffer, so a client that does not read holds at most that buffer.
inline constexpr std::size_t filePieceBytes = 64 * 1024;

// A buffer a file's pieces are read into. Page-aligned, as the page cache
// it is copied from: the kernel's copy into a buffer at another offset within
// its page ran several times slower.
struct PieceBufferDelete {
  void operator()(char* data) const { ::operator delete[](data, std::align_val_t{pieceAlignment}); }
  static constexpr std::size_t pieceAlignment = 4096;
};
using PieceBufferData = std::unique_ptr<char[], PieceBufferDelete>;

// Piece buffers of finished replies, kept for the next file: a fresh buffer
// per request would be faulted in page by page each time. Loop thread only.
class PieceBuffers {
 public:
  PieceBufferData take() {
    if (free_.empty())
      return PieceBufferData(static_cast<char*>(
          ::operator new[](filePieceBytes, std::align_val_t{PieceBufferDelete::pieceAlignment})));
    auto buffer = std::move(free_.back());
    free_.pop_back();
    return buffer;
  }
  void give(PieceBufferData buffer) {
    if (buffer && free_.size() < maxKept) free_.push_back(std::move(buffer));
  }

 private:
  static constexpr std::size_t maxKept = 16;
  std::vector<PieceBufferData> free_;
};

// Created by newServerRoom, owned by the runtime record: it lives as long as
// the process, so that a connection or a push can never outlive it.
struct HttpRenderer final : ServerRoom {
  void runServer() override;
  void stopServer() override;
  void callFrontendJsEscapedHttp(const std::string& functionName,
                                 const std::string& argsString) override;
  unsigned short listeningPort() const override { return port.load(); }

  // Everything of server mode runs on the one thread that drives this.
  asio::io_context io{1};
  // Pages that opened "/ws", in the order they connected; a page leaves the
  // list when its session ends, and a push drops any that are no longer open.
  std::vector<std::shared_ptr<WsConnection>> connections;
  // The ring of the running (or last) server loop; none before the first.
  globalToken::GlobalTokens globalTokens;

  // The running server loop, so that a stop can reach it; loop thread only.
  ServerLoop* loop = nullptr;
  // The port the running loop listens on, 0 while none listens.
  std::atomic<unsigned short> port{0};

  // What requests copy of `responseHttpHeader` when they start, shared
  // while it stays the same (see currentDefaultHeader).
  DefaultHeader defaultHeader;

  // The served folder, opened by the first request of a loop that looks
  // for a file in it; closed when the loop ends.
  int folderFd = -1;
  std::string folderPath;
  void forgetServedFolder();

  PieceBuffers pieceBuffers;

  // Forgets the running loop (a stop then reaches none).
  void unpublishLoop() {
    loop = nullptr;
    port = 0;
  }
};

// The process's renderer, as the runtime record reaches it.
HttpRenderer& getInstance();

// `responseHttpHeader` as it is now, as an unchanging copy: a change made
// later, by a handler say, reaches only the requests that start after it.
DefaultHeader currentDefaultHeader();

// A file sent from the file itself in pieces, never held in memory.
struct ServedFile {
  ServedFile(int f, std::uint64_t n) : fd(f), size(n) {}
  ~ServedFile();
  ServedFile(const ServedFile&) = delete;
  ServedFile& operator=(const ServedFile&) = delete;
  int fd;
  std::uint64_t size;
};

struct Reply {
  http::status status = http::status::ok;
  std::string body;
  std::vector<HeaderPair> headers;
  // When set, the body is this file instead of `body`.
  std::shared_ptr<ServedFile> file = nullptr;
  // Sent before `headers` when not empty ("Content-Type" of a file).
  std::string_view contentType = {};
  // Sent after `headers` when set.
  DefaultHeader defaultHeader = nullptr;
  // The "global-token" header's value, sent first when set.
  std::shared_ptr<const std::string> token = nullptr;
};

// The request goes on as a WebSocket session.
struct WebSocketRoute {};

// A JSON request that passed the token gate: its handler answers it, now or
// later from any thread.
struct HandlerRoute {
  Json jsonMessage;
  DefaultHeader defaultHeader;
};

using Route = std::variant<Reply, WebSocketRoute, HandlerRoute>;

// The routing decision for one request, by its path alone.
Route routeRequest(const Request& request);

// Whether the "connection" header asks for an upgrade: such a connection is
// closed once its request has been handled.
bool wantsUpgrade(const Request& request);

// Answers one request: writes its reply, or runs its WebSocket session to the
// end. Fails when the reply cannot be written. Completes with whether the
// connection may carry a further request.
asio::awaitable<bool> handleRequest(Connection& connection, Request request);

// The token gate in front of dispatchJsonRequest.
std::string dispatchHttpRequest(const Json& jsonMessage, const http::fields& headers);
// The gate alone: its own answer ("getGlobalToken" without a valid token),
// none when the request may go on to its handler, or ReqDeniedException.
std::optional<std::string> tokenGate(const Json& jsonMessage, const http::fields& headers);

// Writes `reply` with lower-case header names and a body length; for a
// HEAD request the headers only. Each piece must go out within the body
// time limit.
asio::awaitable<void> writeReply(Connection& connection, Reply reply, unsigned version,
                                 bool keepAlive, bool headOnly = false);

// The status and message of the error table, for the error being handled
// (call inside a catch block) or for a request's failed outcome; "/ws"
// answers with them as POST does.
struct ErrorAnswer {
  http::status status;
  std::string message;
};
ErrorAnswer errorAnswerForCurrentError();
ErrorAnswer errorAnswerFor(const ReplyOutcome& outcome);

// {"error": code, "value": message} with the given headers.
Reply errorReply(http::status status, std::string_view message, std::vector<HeaderPair> headers);

// "Content-Type" for a file by its extension.
std::string_view contentTypeFor(std::string_view path);
// Every "../", then every "..", removed: the result cannot leave the folder.
std::string cleanPath(std::string_view requestPath);

}  // namespace tilvane::server
