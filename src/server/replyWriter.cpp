#include "server/replyWriter.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffer_traits.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/system/system_error.hpp>

#include "core/json.hpp"

namespace tilvane::server {

namespace {

constexpr auto noThrow = asio::as_tuple(asio::use_awaitable);

[[noreturn]] void connectionFailed(const boost::system::error_code& ec) {
  throw boost::system::system_error(ec);
}

// What the socket takes at once goes out without a trip through the loop.
Unwritten writeNow(Connection& connection, asio::const_buffer first, asio::const_buffer second) {
  Unwritten rest(TwoBuffers{first, second});
  boost::system::error_code ec;
  rest.consume(connection.socket.write_some(rest, ec));
  if (ec && ec != asio::error::would_block && ec != asio::error::try_again) connectionFailed(ec);
  return rest;
}

// Writes `first` then `second` whole.
asio::awaitable<void> writeBoth(Connection& connection, asio::const_buffer first, asio::const_buffer second) {
  Unwritten rest = writeNow(connection, first, second);
  if (beast::buffer_bytes(rest) != 0) co_await writeRest(connection, std::move(rest));
}

void appendNumber(std::string& out, std::uint64_t n) {
  char digits[20];
  char* end = digits + sizeof digits;
  char* p = end;
  do {
    *--p = static_cast<char>('0' + n % 10);
    n /= 10;
  } while (n != 0);
  out.append(p, end);
}

void appendLowerCase(std::string& out, std::string_view text) {
  const std::size_t from = out.size();
  out += text;
  for (std::size_t i = from; i < out.size(); ++i)
    if (out[i] >= 'A' && out[i] <= 'Z') out[i] = static_cast<char>(out[i] - 'A' + 'a');
}

// The default headers as they are written, made once for each copy of them
// (requests share one copy while they stay the same). Held with the copy it
// was made of, so that a later copy at the same address is not mistaken for
// it.
const std::string& defaultHeaderLines(const DefaultHeader& defaultHeader) {
  thread_local DefaultHeader madeOf;
  thread_local std::string lines;
  if (madeOf != defaultHeader) {
    lines.clear();
    for (const HeaderPair& header : *defaultHeader) {
      appendLowerCase(lines, header.key);
      lines += ": ";
      lines += header.val;
      lines += "\r\n";
    }
    madeOf = defaultHeader;
  }
  return lines;
}

// The status line and the headers, names in lower case, in `head`.
void serializeHead(std::string& head, const HttpReply& reply, std::uint64_t length, unsigned version,
                   bool keepAlive) {
  head.clear();
  head += "HTTP/";
  appendNumber(head, version / 10);
  head += '.';
  appendNumber(head, version % 10);
  head += ' ';
  appendNumber(head, static_cast<unsigned>(reply.status));
  head += ' ';
  const auto reason = http::obsolete_reason(reply.status);
  head.append(reason.data(), reason.size());
  head += "\r\n";
  const auto appendHeader = [&head](std::string_view key, std::string_view value) {
    appendLowerCase(head, key);
    head += ": ";
    head += value;
    head += "\r\n";
  };
  if (reply.token) {
    head += "global-token: ";
    head += *reply.token;
    head += "\r\n";
  }
  if (!reply.contentType.empty()) {
    head += "content-type: ";
    head += reply.contentType;
    head += "\r\n";
  }
  for (const HeaderPair& header : reply.headers) appendHeader(header.key, header.val);
  if (reply.defaultHeader) head += defaultHeaderLines(reply.defaultHeader);
  head += "content-length: ";
  appendNumber(head, length);
  head += "\r\n";
  if (version < 11 && keepAlive) head += "connection: keep-alive\r\n";
  if (version >= 11 && !keepAlive) head += "connection: close\r\n";
  head += "\r\n";
}

}  // namespace

HttpReply typedReply(std::string_view contentType, const DefaultHeader& defaultHeader) {
  HttpReply reply;
  reply.contentType = contentType;
  reply.defaultHeader = defaultHeader;
  return reply;
}

ErrorAnswer errorAnswerForCurrentError() {
  try {
    throw;
  } catch (const ReqUnknownException& e) {
    return {http::status::not_found, e.what()};
  } catch (const ReqDeniedException& e) {
    return {http::status::forbidden, e.what()};
  } catch (const ServerException& e) {
    return {http::status::internal_server_error, e.what()};
  } catch (const Json::parse_error&) {
    return {http::status::internal_server_error, "request doesn't contain valid json"};
  } catch (const Json::out_of_range&) {
    return {http::status::internal_server_error, "request doesn't contain valid json"};
  } catch (const boost::system::system_error& e) {
    return {http::status::internal_server_error, "server error: " + e.code().message()};
  } catch (const std::exception& e) {
    return {http::status::internal_server_error, std::string("server error: ") + e.what()};
  }
}

ErrorAnswer errorAnswerFor(const ReplyOutcome& outcome) {
  if (outcome.exception) {
    try {
      std::rethrow_exception(outcome.exception);
    } catch (...) {
      return errorAnswerForCurrentError();
    }
  }
  switch (outcome.kind) {
    case ErrorKind::unknownRequest:
      return {http::status::not_found, outcome.message};
    case ErrorKind::denied:
      return {http::status::forbidden, outcome.message};
    case ErrorKind::cancelled:
      return {http::status::service_unavailable, "server error: " + outcome.message};
    case ErrorKind::timeout:
      return {http::status::gateway_timeout, "server error: " + outcome.message};
    case ErrorKind::handler:
    case ErrorKind::internal:
      break;
  }
  return {http::status::internal_server_error, "server error: " + outcome.message};
}

HttpReply errorReply(http::status status, std::string_view message, std::vector<HeaderPair> headers) {
  const Json body{{"error", std::to_string(static_cast<unsigned>(status))}, {"value", message}};
  // A handler's message may hold any bytes; the reply must still go out.
  return HttpReply{status, body.dump(-1, ' ', false, Json::error_handler_t::replace), std::move(headers)};
}

HttpReply replyForCurrentError(const DefaultHeader& defaultHeader) {
  ErrorAnswer answer = errorAnswerForCurrentError();
  return errorReply(answer.status, answer.message, *defaultHeader);
}

asio::awaitable<void> writeRest(Connection& connection, Unwritten rest) {
  while (beast::buffer_bytes(rest) != 0) {
    connection.expiresAfter(Wait::body);
    const auto [werr, n] = co_await connection.socket.async_write_some(rest, noThrow);
    if (werr) connectionFailed(werr);
    rest.consume(n);
  }
}

Unwritten writeAtOnce(Connection& connection, const HttpReply& reply, unsigned version, bool keepAlive,
                      bool headOnly) {
  serializeHead(connection.head, reply, reply.body.size(), version, keepAlive);
  return writeNow(connection, asio::buffer(connection.head),
                  headOnly ? asio::const_buffer() : asio::buffer(reply.body));
}

asio::awaitable<void> writeReply(Connection& connection, HttpReply reply, unsigned version, bool keepAlive,
                                 bool headOnly) {
  const std::uint64_t length = reply.file ? reply.file->size : reply.body.size();
  // The connection's own buffer: a reply allocates nothing for its head.
  std::string& head = connection.head;
  serializeHead(head, reply, length, version, keepAlive);
  if (headOnly) {
    co_await writeBoth(connection, asio::buffer(head), {});
    co_return;
  }
  if (!reply.file) {
    co_await writeBoth(connection, asio::buffer(head), asio::buffer(reply.body));
    co_return;
  }
  // The first piece goes out with the head, in one write.
  PieceBuffer piece(connection.loop.pieceBuffers);
  std::uint64_t offset = 0;
  do {
    const auto size = static_cast<std::size_t>(std::min<std::uint64_t>(length - offset, filePieceBytes));
    readPiece(*reply.file, offset, size, piece.data());
    co_await writeBoth(connection, offset == 0 ? asio::buffer(head) : asio::const_buffer(),
                       asio::buffer(piece.data(), size));
    offset += size;
  } while (offset < length);
}

}  // namespace tilvane::server
