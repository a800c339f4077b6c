#include "server/replyWriter.hpp"

#include <pthread.h>
#include <sys/sendfile.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <csignal>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffer_traits.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/system/system_error.hpp>

#include "core/errorKinds.hpp"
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

[[noreturn]] void connectionFailed(int err) {
  connectionFailed(boost::system::error_code(err, boost::system::system_category()));
}

// sendfile cannot be told MSG_NOSIGNAL: to a peer that has reset the
// connection it raises SIGPIPE, which must not reach the application. The
// signal is held back in this thread while the file is sent, and one that a
// call raised is taken before it is let through again (one already waiting
// before is left alone). Sends what the socket takes: the bytes sent, or -1
// with errno (EAGAIN once the socket is full).
ssize_t sendFileQuietly(int socket, const ServedFile& file, off_t& offset, std::uint64_t count) {
  sigset_t pipe, previous;
  sigemptyset(&pipe);
  sigaddset(&pipe, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe, &previous);
  bool waitingBefore = false;
  if (sigismember(&previous, SIGPIPE)) {
    sigset_t waiting;
    sigpending(&waiting);
    waitingBefore = sigismember(&waiting, SIGPIPE);
  }
  ssize_t sent = 0;
  int err = 0;
  while (count != 0) {
    const ssize_t n = ::sendfile(socket, file.fd, &offset, static_cast<std::size_t>(std::min<std::uint64_t>(count, 1u << 30)));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      err = n == 0 ? 0 : errno;
      if (sent == 0) sent = n;
      break;
    }
    sent += n;
    count -= static_cast<std::uint64_t>(n);
  }
  if (err == EPIPE && !waitingBefore) {
    const timespec none{};
    sigtimedwait(&pipe, nullptr, &none);
  }
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  errno = err;
  return sent;
}

// The head, then the file's part from the page cache to the socket without
// passing through this process. The head is sent with MSG_MORE, so that it
// leaves together with the file's first bytes.
asio::awaitable<void> sendHeadAndFile(Connection& connection, const std::string& head, const ServedFile& file) {
  const int socket = connection.socket.native_handle();
  std::size_t headSent = 0;
  off_t offset = static_cast<off_t>(file.from);
  std::uint64_t left = file.count;
  while (headSent < head.size() || left != 0) {
    ssize_t n;
    if (headSent < head.size()) {
      n = ::send(socket, head.data() + headSent, head.size() - headSent, MSG_NOSIGNAL | MSG_MORE);
      if (n > 0) headSent += static_cast<std::size_t>(n);
    } else {
      n = sendFileQuietly(socket, file, offset, left);
      // A file that shrank under us cannot keep the length already promised.
      if (n == 0) connectionFailed(asio::error::make_error_code(asio::error::eof));
      if (n > 0) left -= static_cast<std::uint64_t>(n);
    }
    if (n >= 0 || errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) connectionFailed(errno);
    connection.expiresAfter(Wait::body);
    const auto [ec] = co_await connection.socket.async_wait(tcp::socket::wait_write, noThrow);
    if (ec) connectionFailed(ec);
  }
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

// The error kinds' table, with the socket layer's errors in their own words.
ErrorAnswer errorAnswerForCurrentError() {
  const std::exception_ptr error = std::current_exception();
  try {
    throw;
  } catch (const OutOfDescriptors& e) {
    return {http::status::service_unavailable, errorKinds::serverErrorPrefix + e.code().message()};
  } catch (const boost::system::system_error& e) {
    return {http::status::internal_server_error, errorKinds::serverErrorPrefix + e.code().message()};
  } catch (...) {
    errorKinds::PageError page = errorKinds::pageErrorOf(error);
    return {static_cast<http::status>(page.status), std::move(page.message)};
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
  errorKinds::PageError page = errorKinds::pageErrorOf(outcome);
  return {static_cast<http::status>(page.status), std::move(page.message)};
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
  const std::uint64_t length = reply.file ? reply.file->count : reply.body.size();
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
  if (length > filePieceBytes) {
    co_await sendHeadAndFile(connection, head, *reply.file);
    co_return;
  }
  // A small file goes out with the head, in one write.
  PieceBuffer piece(connection.loop.pieceBuffers);
  const auto size = static_cast<std::size_t>(length);
  readPiece(*reply.file, reply.file->from, size, piece.data());
  co_await writeBoth(connection, asio::buffer(head), asio::buffer(piece.data(), size));
}

}  // namespace tilvane::server
