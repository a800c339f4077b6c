#include "server/httpSession.hpp"

#include <optional>
#include <string_view>
#include <tuple>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_range.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/read_size.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/rfc7230.hpp>
#include <boost/system/system_error.hpp>

#include "core/json.hpp"
#include "core/logging.hpp"
#include "server/httpRenderer.hpp"
#include "server/replyWriter.hpp"
#include "server/routing.hpp"

namespace tilvane::server {

namespace {

constexpr auto noThrow = asio::as_tuple(asio::use_awaitable);

// A string body that grows with the bytes that arrive; Beast's string_body
// reserves the announced length up front, so a client that announces 8 MiB
// and sends nothing would pin 8 MiB.
struct GrowingBody {
  using value_type = std::string;

  static std::uint64_t size(const value_type& body) { return body.size(); }

  class reader {
   public:
    template <bool isRequest, class Fields>
    reader(http::header<isRequest, Fields>&, value_type& body) : body_(body) {}
    void init(const boost::optional<std::uint64_t>& length, beast::error_code& ec) {
      // Memory already faulted in, as the kept buffers hold no more than
      // they did: a large fresh buffer costs a page fault per 4 KiB.
      if (length && *length >= largeBodyBytes) body_ = takeBodyBuffer();
      ec = {};
    }
    template <class ConstBufferSequence>
    std::size_t put(const ConstBufferSequence& buffers, beast::error_code& ec) {
      std::size_t n = 0;
      for (const auto piece : beast::buffers_range_ref(buffers)) {
        // Room for what the JSON reader reads past the end, so that it need
        // not copy the body first.
        if (body_.capacity() < body_.size() + piece.size() + jsonReadAhead)
          body_.reserve(std::max(2 * body_.capacity(), body_.size() + piece.size() + jsonReadAhead));
        body_.append(static_cast<const char*>(piece.data()), piece.size());
        n += piece.size();
      }
      ec = {};
      return n;
    }
    void finish(beast::error_code& ec) { ec = {}; }

   private:
    value_type& body_;
  };
};

using Parser = http::request_parser<GrowingBody>;

// The buffers of large bodies handled, for the next large bodies. Loop
// thread only; at most maxKept of at most maxKeptBytes each stay.
class BodyBuffers {
 public:
  std::string take() {
    if (free_.empty()) return {};
    std::string buffer = std::move(free_.back());
    free_.pop_back();
    buffer.clear();
    return buffer;
  }
  void give(std::string&& buffer) {
    if (free_.size() < maxKept && buffer.capacity() >= largeBodyBytes && buffer.capacity() <= maxKeptBytes)
      free_.push_back(std::move(buffer));
  }

 private:
  static constexpr std::size_t maxKept = 4;
  static constexpr std::size_t maxKeptBytes = 2 * 1024 * 1024 + jsonReadAhead;
  std::vector<std::string> free_;
};

BodyBuffers& bodyBuffers() {
  static BodyBuffers* const buffers = new BodyBuffers;  // outlives every connection
  return *buffers;
}

bool isPeerGone(const boost::system::error_code& ec) {
  return ec == http::error::end_of_stream || ec == http::error::partial_message ||
         ec.category() != http::make_error_code(http::error::end_of_stream).category();
}

// Requests that are not read to the end are answered here and never reach
// routing.
HttpReply plainReply(http::status status) {
  HttpReply reply;
  reply.status = status;
  reply.body = std::string(http::obsolete_reason(status));
  reply.headers.push_back({"Content-Type", "text/plain"});
  return reply;
}

HttpReply refusalFor(const boost::system::error_code& ec) {
  if (ec == http::error::body_limit || ec == http::error::header_limit)
    return plainReply(http::status::payload_too_large);
  return plainReply(http::status::bad_request);
}

// Framing that two parsers could read differently is refused before the
// body is read: a length beside a transfer coding, or a coding we do not
// implement, which would otherwise be framed by its length.
std::optional<http::status> framingRefusal(const Parser::value_type& request) {
  const auto [first, last] = request.equal_range(http::field::transfer_encoding);
  if (first == last) return std::nullopt;
  if (request.count(http::field::content_length) != 0) return http::status::bad_request;
  int chunked = 0, others = 0;
  for (auto it = first; it != last; ++it)
    for (const auto& coding : http::token_list(it->value()))
      (beast::iequals(coding, "chunked") ? chunked : others) += 1;
  if (others != 0) return http::status::not_implemented;
  if (chunked != 1) return http::status::bad_request;
  return std::nullopt;
}

bool lacksLengthOnPost(const Parser::value_type& request) {
  return request.method() == http::verb::post && !request.has_content_length() &&
         !request.chunked();
}

enum class Arrival { ready, gone };

// Waits for the first bytes of the next request. On a connection that has
// been answered, the client sends its next request only after our answer, so
// a read tried at once would fail (EAGAIN) for nearly every request: there
// the wait is for readiness, and the read follows on the loop's own turn. A
// fresh connection's request is often there already, and is read at once.
asio::awaitable<Arrival> awaitRequest(Connection& connection, beast::flat_buffer& buffer, bool fresh) {
  if (buffer.size() != 0) co_return Arrival::ready;
  connection.expiresAfter(fresh ? Wait::header : Wait::idle);
  const auto into = [&] { return buffer.prepare(beast::read_size(buffer, 65536)); };
  if (fresh) {
    const auto [ec, n] = co_await connection.socket.async_read_some(into(), noThrow);
    buffer.commit(n);
    co_return ec || connection.timedOut || connection.stopping ? Arrival::gone : Arrival::ready;
  }
  for (;;) {
    const auto [ec] = co_await connection.socket.async_wait(tcp::socket::wait_read, noThrow);
    if (ec || connection.timedOut || connection.stopping) co_return Arrival::gone;
    boost::system::error_code rec;
    buffer.commit(connection.socket.read_some(into(), rec));
    if (rec != asio::error::would_block && rec != asio::error::try_again)
      co_return rec ? Arrival::gone : Arrival::ready;
  }
}

// Feeds the parser what the buffer holds. need_more is no error: it asks
// for more bytes.
boost::system::error_code parseBuffered(beast::flat_buffer& buffer, Parser& parser) {
  boost::system::error_code ec;
  while (buffer.size() != 0 && !parser.is_done()) {
    const bool headerWasDone = parser.is_header_done();
    const std::size_t used = parser.put(buffer.data(), ec);
    buffer.consume(used);
    if (ec == http::error::need_more) return {};
    if (ec || used == 0) return ec;
    // The body is read only once its framing has been looked at.
    if (!headerWasDone && parser.is_header_done()) break;
  }
  return ec;
}

// A chunked body's line that the parser waits to see end, once it is past
// its limit: a chunk-size line (400), or the trailer after the last chunk
// (431). The parser takes every complete chunk line at once, so what it
// leaves is the line it waits for, or the last chunk's line with its trailer.
std::optional<http::status> chunkLineRefusal(const Parser& parser, const beast::flat_buffer& buffer,
                                             const TilvaneSettings& settings) {
  if (!parser.is_header_done() || !parser.chunked() || parser.is_done()) return std::nullopt;
  std::string_view waiting(static_cast<const char*>(buffer.data().data()), buffer.size());
  if (waiting.starts_with("\r\n")) waiting.remove_prefix(2);  // the end of the last chunk's data
  const auto limit = [](std::int64_t bytes) { return static_cast<std::size_t>(std::max<std::int64_t>(bytes, 0)); };
  if (waiting.find("\r\n") == std::string_view::npos) {
    if (waiting.size() > limit(settings.maxChunkLineBytes)) return http::status::bad_request;
  } else if (waiting.size() > limit(settings.maxTrailerBytes)) {
    return http::status::request_header_fields_too_large;
  }
  return std::nullopt;
}

// Reads one request within the header and body limits; the error that
// ended the read otherwise (operation_aborted when a limit was passed), or a
// refusal of what came. What has already arrived is parsed at once: a
// request that came whole costs no further trip through the loop.
asio::awaitable<boost::system::error_code> readRequest(Connection& connection, beast::flat_buffer& buffer,
                                                       Parser& parser, std::optional<http::status>& refusal) {
  connection.expiresAfter(Wait::header);
  Clock::time_point bodyStarted{};
  std::uint64_t bodyBytes = 0;
  for (bool framingChecked = false;;) {
    if (auto ec = parseBuffered(buffer, parser)) co_return ec;
    if (parser.is_header_done() && !framingChecked) {
      framingChecked = true;
      if (framingRefusal(parser.get())) co_return boost::system::error_code{};
      bodyStarted = connection.loop.now;
      bodyBytes = buffer.size();
      if (buffer.size() != 0) continue;
    }
    if (parser.is_done()) co_return boost::system::error_code{};
    if ((refusal = chunkLineRefusal(parser, buffer, connection.loop.renderer.core.settings)))
      co_return boost::system::error_code{};
    if (parser.is_header_done()) {
      // Progress within the body limit, and on average no slower than the
      // minimum rate once the grace is over.
      connection.expiresAfter(Wait::body);
      if (const auto allowed = connection.loop.limits.bodyRateAllows(bodyBytes))
        connection.expiresNoLaterThan(bodyStarted + *allowed);
    }
    if (buffer.size() >= buffer.max_size()) co_return http::error::buffer_overflow;
    auto [ec, n] =
        co_await connection.socket.async_read_some(buffer.prepare(beast::read_size(buffer, 65536)), noThrow);
    buffer.commit(n);
    if (parser.is_header_done()) bodyBytes += n;
    if (ec == asio::error::eof) {
      if (!parser.got_some()) co_return http::error::end_of_stream;
      boost::system::error_code end;
      parser.put_eof(end);
      if (end) co_return end;
      continue;
    }
    if (ec) co_return ec;
  }
}

// A refused request may not have been read to its end: closing on unread
// bytes would reset the connection, and the client could lose the answer.
// The rest is read and dropped for a moment (at most 1 MiB) first.
asio::awaitable<void> lingerAfterRefusal(Connection& connection) {
  boost::system::error_code ec;
  connection.socket.shutdown(tcp::socket::shutdown_send, ec);
  connection.expiresAfter(Wait::closing);
  char sink[16384];
  std::size_t dropped = 0;
  while (!ec && dropped < 1024 * 1024 && !connection.timedOut && !connection.stopping) {
    std::size_t n = 0;
    std::tie(ec, n) = co_await connection.socket.async_read_some(asio::buffer(sink), noThrow);
    dropped += n;
  }
}

// One request, read and answered; false once the connection is to end. In
// a frame of its own: an idle connection holds none of a request's state
// (the parser, the request, a refusal), only its buffer.
asio::awaitable<bool> serveOne(Connection& connection, beast::flat_buffer& buffer) {
  Parser parser;
  parser.body_limit(maxBodyBytes);
  std::optional<http::status> refusedAs;
  const auto ec = co_await readRequest(connection, buffer, parser, refusedAs);
  connection.reading = false;
  std::optional<HttpReply> refusal;
  if (refusedAs) {
    refusal = plainReply(*refusedAs);
  } else if (connection.timedOut) {
    connection.timedOut = false;
    refusal = plainReply(http::status::request_timeout);
  } else if (ec && connection.stopping) {
    co_return false;
  } else if (ec) {
    if (isPeerGone(ec)) co_return false;
    refusal = refusalFor(ec);
  } else if (const auto status = framingRefusal(parser.get())) {
    refusal = plainReply(*status);
  } else if (lacksLengthOnPost(parser.get())) {
    refusal = plainReply(http::status::length_required);
  }
  if (refusal) {
    const unsigned version = parser.is_header_done() ? parser.get().version() : 11;
    co_await writeReply(connection, std::move(*refusal), version, false);
    co_await lingerAfterRefusal(connection);
    co_return false;
  }
  auto message = parser.release();
  Request request(std::move(message.base()), std::move(message.body()));
  co_return co_await handleRequest(connection, std::move(request));
}

asio::awaitable<void> serveRequests(Connection& connection) {
  beast::flat_buffer buffer;
  for (bool fresh = true;; fresh = false) {
    connection.reading = true;
    if (connection.stopping) co_return;
    if (co_await awaitRequest(connection, buffer, fresh) == Arrival::gone) co_return;
    if (!co_await serveOne(connection, buffer)) co_return;
  }
}

}  // namespace

std::string takeBodyBuffer() { return bodyBuffers().take(); }

void keepBodyBuffer(std::string&& body) { bodyBuffers().give(std::move(body)); }

asio::awaitable<void> httpSession(ServerLoop& loop, tcp::socket socket) {
  Connection connection(loop, std::move(socket));
  try {
    co_await serveRequests(connection);
  } catch (const boost::system::system_error& e) {
    TILVANE_LOG(Debug, "Connection ended: " + e.code().message());
  } catch (const std::exception& e) {
    TILVANE_LOG(Debug, std::string("Connection ended: ") + e.what());
  }
  boost::system::error_code ignored;
  connection.socket.shutdown(tcp::socket::shutdown_send, ignored);
}

}  // namespace tilvane::server
