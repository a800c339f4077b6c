#include "server/httpRenderer.hpp"

#include <cxxabi.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <system_error>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/beast/websocket/rfc6455.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http/rfc7230.hpp>
#include <boost/beast/core/buffers_suffix.hpp>
#include <boost/beast/core/buffer_traits.hpp>
#include <boost/system/system_error.hpp>

#include "core/dispatch.hpp"
#include "core/json.hpp"
#include "core/logging.hpp"
#include "core/paths.hpp"
#include "server/hostCheck.hpp"
#include "server/wsSession.hpp"

namespace tilvane::server {

namespace {

std::string lowerCase(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::string removeAll(std::string_view text, std::string_view pattern) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t pos = 0;;) {
    const std::size_t hit = text.find(pattern, pos);
    out.append(text.substr(pos, hit - pos));
    if (hit == std::string_view::npos) return out;
    pos = hit + pattern.size();
  }
}

std::string_view extensionOf(std::string_view path) {
  const std::string_view name = path.substr(path.rfind('/') + 1);
  for (std::size_t i = name.size(); i-- > 1;) {
    if (name[i] != '.') continue;
    if (i + 1 < name.size() && name[i + 1] != '.') return name.substr(i);
  }
  return {};
}

// A 200 with ("Content-Type", contentType) followed by the default headers.
Reply typedReply(std::string_view contentType, const DefaultHeader& defaultHeader) {
  Reply reply;
  reply.contentType = contentType;
  reply.defaultHeader = defaultHeader;
  return reply;
}

// Called inside a catch block: the reply for the error being handled.
Reply replyForCurrentError(const DefaultHeader& defaultHeader) {
  ErrorAnswer answer = errorAnswerForCurrentError();
  return errorReply(answer.status, answer.message, *defaultHeader);
}

Reply answered(std::string response) {
  Reply reply;
  reply.body = std::move(response);
  reply.token = globalToken::getFreshTokenText(*getInstance().globalTokens);
  return reply;
}

// Whether the request may reach its handler. A token that cannot even be
// read is refused later, the general way, with its own error.
bool tokenAccepted(const Request& request) {
  if (!tilvaneSettings.useGlobalToken) return true;
  try {
    return globalToken::checkToken(*getInstance().globalTokens, request);
  } catch (const std::exception&) {
    return false;
  }
}

Route answerJsonRequest(const Request& request, const DefaultHeader& defaultHeader) {
  const std::string& body = request.body();
  if (body.empty()) throw ReqUnknownException("404 - File not found");
  TILVANE_LOG(Debug, logPreview(body));
  // A handler of a string form, once the token is good, needs no JSON value.
  const bool accepted = tokenAccepted(request);
  if (accepted)
    if (std::optional<std::string> answer = dispatchStringRequest(body)) return answered(std::move(*answer));
  Json jsonMessage = parseJsonBody(body);
  // A refused token is checked again there, for its own answer or error.
  if (!accepted)
    if (std::optional<std::string> answer = tokenGate(jsonMessage, request))
      return answered(std::move(*answer));
  return HandlerRoute{std::move(jsonMessage), defaultHeader};
}

bool lexicallyInside(const std::string& path, const std::string& folder) {
  return path.size() > folder.size() && path.starts_with(folder) && path[folder.size()] == '/';
}

// Every request that names no file looks in the folder: it stays open for
// the running loop.
int servedFolderFd(const std::string& folder) {
  HttpRenderer& renderer = getInstance();
  if (renderer.folderFd < 0 || renderer.folderPath != folder) {
    renderer.forgetServedFolder();
    renderer.folderFd = ::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    renderer.folderPath = folder;
  }
  return renderer.folderFd;
}

// Opens `relative` below `folder` only if the file it resolves to, symlinks
// followed, lies inside the folder. -1 with errno when it does not open.
int openBeneath(const std::string& folder, const std::string& relative) {
  const int flags = O_RDONLY | O_CLOEXEC | O_NONBLOCK;  // a FIFO must not block the loop
  const int folderFd = servedFolderFd(folder);
  if (folderFd < 0) return -1;
  open_how how{};
  how.flags = flags;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
  const long fd = ::syscall(SYS_openat2, folderFd, relative.c_str(), &how, sizeof how);
  const int err = errno;
  // EXDEV is also an absolute symlink, which may well lead back inside;
  // that case and kernels before 5.6 compare the resolved locations.
  if (fd >= 0 || (err != ENOSYS && err != EXDEV)) {
    errno = err;
    return static_cast<int>(fd);
  }
  char resolvedFolder[PATH_MAX], resolvedFile[PATH_MAX];
  const std::string path = folder + "/" + relative;
  if (!::realpath(folder.c_str(), resolvedFolder) || !::realpath(path.c_str(), resolvedFile))
    return -1;
  if (!lexicallyInside(resolvedFile, resolvedFolder)) {
    errno = EXDEV;
    return -1;
  }
  const int opened = ::open(resolvedFile, flags | O_NOFOLLOW);
  if (opened < 0) return -1;
  // What was opened, not what the name meant a moment earlier, must be inside.
  char openedPath[PATH_MAX];
  const std::string link = "/proc/self/fd/" + std::to_string(opened);
  const ssize_t n = ::readlink(link.c_str(), openedPath, sizeof openedPath - 1);
  if (n > 0) openedPath[n] = '\0';
  if (n <= 0 || !lexicallyInside(openedPath, resolvedFolder)) {
    ::close(opened);
    errno = EXDEV;
    return -1;
  }
  return opened;
}

// The served folder's regular file at `potentialFilename`, opened, or none.
std::shared_ptr<ServedFile> openServedFile(const std::string& potentialFilename) {
  const std::string& folder = tilvaneVars->staticDir;
  if (!lexicallyInside(potentialFilename, folder)) return nullptr;
  std::string relative = potentialFilename.substr(folder.size());
  relative.erase(0, relative.find_first_not_of('/'));
  if (relative.empty()) return nullptr;
  const int folderFd = servedFolderFd(folder);
  if (folderFd < 0) return nullptr;
  const auto isRegularFile = [&] {
    struct stat named {};
    return ::fstatat(folderFd, relative.c_str(), &named, 0) == 0 && S_ISREG(named.st_mode);
  };
  // Most requests name no file at all (the endpoint's path has no
  // extension): a stat answers them without the cost of an open. A name with
  // an extension is most likely a file, and is opened at once.
  const bool likelyFile = !extensionOf(relative).empty();
  if (!likelyFile && !isRegularFile()) return nullptr;
  const int fd = openBeneath(folder, relative);
  if (fd < 0) {
    const int err = errno;
    // A file that is there but cannot be read is an error, as before; a
    // missing one, a folder, one that leads outside or one behind a folder
    // we may not search is no file at all.
    if (err == EACCES && (!likelyFile || isRegularFile()))
      throw std::system_error(err, std::generic_category(), "cannot open: " + potentialFilename);
    return nullptr;
  }
  auto file = std::make_shared<ServedFile>(fd, 0);
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return nullptr;
  file->size = static_cast<std::uint64_t>(st.st_size);
  return file;
}

// An absolute-form target ("http://host:port/a.txt") names its path.
std::string_view pathOfTarget(std::string_view target) {
  if (target.starts_with('/')) return target;
  const auto scheme = target.find("://");
  if (scheme == std::string_view::npos) return target;
  const std::string name = lowerCase(target.substr(0, scheme));
  if (name != "http" && name != "https") return target;
  const std::string_view rest = target.substr(scheme + 3);
  const auto slash = rest.find('/');
  return slash == std::string_view::npos ? std::string_view("/") : rest.substr(slash);
}

// Steps after the index page: files, "/ws" and the JSON endpoint, with the
// errors they raise turned into error replies.
Route routeBeyondIndex(const Request& request, const std::string& requestPath,
                       const DefaultHeader& defaultHeader) {
  try {
    const std::string cleaned = cleanPath(requestPath);
    // Made for every request and kept by none: one buffer serves them all.
    thread_local std::string potentialFilename;
    potentialFilename.clear();
    potentialFilename += tilvaneVars->staticDir;
    if (!cleaned.starts_with('/')) potentialFilename += '/';
    potentialFilename += cleaned;
    if (auto file = openServedFile(potentialFilename)) {
      TILVANE_LOG(Debug, "Sending " + potentialFilename);
      Reply reply = typedReply(contentTypeFor(potentialFilename), defaultHeader);
      reply.file = std::move(file);
      return reply;
    }
    if (requestPath == "/ws") {
      if (!beast::websocket::is_upgrade(request))
        return errorReply(http::status::bad_request, "400 - WebSocket upgrade required", *defaultHeader);
      if (!hostCheck::originAllowed(request))
        return errorReply(http::status::forbidden, "403 - Host not allowed", *defaultHeader);
      return WebSocketRoute{};
    }
    return answerJsonRequest(request, defaultHeader);
  } catch (abi::__forced_unwind&) {
    throw;
  } catch (...) {
    return replyForCurrentError(defaultHeader);
  }
}

constexpr auto noThrow = asio::as_tuple(asio::use_awaitable);

[[noreturn]] void connectionFailed(const boost::system::error_code& ec) {
  throw boost::system::system_error(ec);
}

// (The file goes out in pieces of filePieceBytes: sendfile would raise
// SIGPIPE on a reset connection, and a library must not change the
// process's signals.)
struct PieceBuffer {
  PieceBuffer() : data(getInstance().pieceBuffers.take()) {}
  ~PieceBuffer() { getInstance().pieceBuffers.give(std::move(data)); }
  PieceBufferData data;
};

// `size` bytes of the file from `offset` into `into`. A file that shrank
// under us cannot keep the length already promised: the connection ends.
void readPiece(const ServedFile& file, std::uint64_t offset, std::size_t size, char* into) {
  std::size_t got = 0;
  while (got < size) {
    const ssize_t n = ::pread(file.fd, into + got, size - got, static_cast<off_t>(offset + got));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0)
      connectionFailed(n == 0 ? asio::error::make_error_code(asio::error::eof)
                              : boost::system::error_code(errno, boost::system::system_category()));
    got += static_cast<std::size_t>(n);
  }
}

using TwoBuffers = std::array<asio::const_buffer, 2>;
using Unwritten = beast::buffers_suffix<TwoBuffers>;

// What the socket takes at once goes out without a trip through the loop.
Unwritten writeNow(Connection& connection, asio::const_buffer first, asio::const_buffer second) {
  Unwritten rest(TwoBuffers{first, second});
  boost::system::error_code ec;
  rest.consume(connection.socket.write_some(rest, ec));
  if (ec && ec != asio::error::would_block && ec != asio::error::try_again) connectionFailed(ec);
  return rest;
}

// The rest piece by piece, each within the body time limit.
asio::awaitable<void> writeRest(Connection& connection, Unwritten rest) {
  while (beast::buffer_bytes(rest) != 0) {
    connection.allow(tilvaneSettings.bodyTimeoutMs);
    const auto [werr, n] = co_await connection.socket.async_write_some(rest, noThrow);
    if (werr) connectionFailed(werr);
    rest.consume(n);
  }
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
void serializeHead(std::string& head, const Reply& reply, std::uint64_t length, unsigned version,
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

// A request's outcome, waited for on the loop: the reply may be settled on
// any thread, and its outcome is posted back to the loop.
struct OutcomeWaiter {
  explicit OutcomeWaiter(const asio::any_io_executor& executor) : wake(executor) {
    wake.expires_at(asio::steady_timer::time_point::max());
  }
  void settle(ReplyOutcome o) {
    outcome = std::move(o);
    wake.cancel();
  }
  asio::steady_timer wake;
  std::optional<ReplyOutcome> outcome;
  bool gaveUp = false;
  std::string gaveUpBecause;
};

std::string requestNameOf(const Json& jsonMessage) {
  if (!jsonMessage.is_object()) return {};
  const auto it = jsonMessage.find("request");
  return it != jsonMessage.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// A client that hangs up while its handler works gets no answer: the
// handler is told so (cancelled) and the wait ends. Bytes of a next request
// end the watch without effect.
void watchForHangUp(Connection& connection, const std::shared_ptr<OutcomeWaiter>& waiter,
                    const std::function<void()>& cancel) {
  const int fd = connection.socket.native_handle();
  connection.socket.async_wait(
      tcp::socket::wait_read, [weak = std::weak_ptr<OutcomeWaiter>(waiter), cancel, fd](const auto& ec) {
        // Once the waiter is gone its connection may be too, and `fd` with it.
        const auto w = weak.lock();
        if (ec || !w || w->outcome || w->gaveUp) return;
        char byte;
        if (::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT) > 0) return;
        w->gaveUp = true;
        w->gaveUpBecause = "the client hung up before the request was answered";
        w->wake.cancel();
        cancel();
      });
}

// A dispatched request: its outcome when it has one, and how to cancel it.
struct Dispatched {
  std::shared_ptr<OutcomeWaiter> waiter;
  std::function<void()> cancel;
};

Dispatched dispatchNow(Connection& connection, const Json& jsonMessage) {
  auto loopExecutor = getInstance().io.get_executor();
  auto waiter = std::make_shared<OutcomeWaiter>(connection.socket.get_executor());
  std::weak_ptr<OutcomeWaiter> weak = waiter;
  ::tilvane::Reply reply(requestNameOf(jsonMessage),
                         {[weak, loopExecutor](ReplyOutcome outcome) {
                            // An ordinary handler settles on the loop, inside the dispatch.
                            if (loopExecutor.running_in_this_thread()) {
                              if (const auto w = weak.lock()) w->settle(std::move(outcome));
                              return;
                            }
                            asio::post(loopExecutor, [weak, outcome = std::move(outcome)]() mutable {
                              if (const auto w = weak.lock()) w->settle(std::move(outcome));
                            });
                          },
                          nullptr});
  // A copy is kept through the call: most handlers answer at once, and only
  // a request still open needs its canceller. Once it is dropped the handler's
  // copies alone keep the request open, as before.
  dispatchJsonRequest(jsonMessage, reply);
  Dispatched dispatched{std::move(waiter), nullptr};
  if (!dispatched.waiter->outcome) dispatched.cancel = reply.canceller();
  return dispatched;
}

// Waits for the outcome of a request whose handler did not answer at once.
asio::awaitable<void> waitForOutcome(Connection& connection, const Dispatched& dispatched) {
  const auto& waiter = dispatched.waiter;
  const auto& cancel = dispatched.cancel;
  // The handler's time is not the client's: no time limit while it works.
  connection.allowForever();
  connection.abandonWait = [cancel, waiter] {
    waiter->gaveUp = true;
    waiter->gaveUpBecause = "the server stopped before the request was answered";
    waiter->wake.cancel();
    cancel();
  };
  watchForHangUp(connection, waiter, cancel);
  while (!waiter->outcome && !waiter->gaveUp) co_await waiter->wake.async_wait(noThrow);
  connection.abandonWait = nullptr;
  boost::system::error_code ignored;
  connection.socket.cancel(ignored);  // ends the watch
}

ReplyOutcome outcomeOf(const Dispatched& dispatched) {
  if (dispatched.waiter->outcome) return std::move(*dispatched.waiter->outcome);
  ReplyOutcome stopped;
  stopped.kind = ErrorKind::cancelled;
  stopped.message = dispatched.waiter->gaveUpBecause;
  return stopped;
}

// The HTTP answer for a request's outcome.
Reply replyForOutcome(ReplyOutcome outcome, const DefaultHeader& defaultHeader) {
  if (outcome.resolved) return answered(std::move(outcome.text));
  ErrorAnswer answer = errorAnswerFor(outcome);
  return errorReply(answer.status, answer.message, *defaultHeader);
}

}  // namespace

void HttpRenderer::forgetServedFolder() {
  if (folderFd >= 0) ::close(folderFd);
  folderFd = -1;
  folderPath.clear();
}

ServedFile::~ServedFile() {
  if (fd >= 0) ::close(fd);
}

Connection::Connection(ServerLoop& l, tcp::socket&& s) : loop(l), socket(std::move(s)) {
  loop.open.push_back(this);
  // Writes are tried at once and must never block the loop.
  boost::system::error_code ignored;
  socket.non_blocking(true, ignored);
}

Connection::~Connection() {
  std::erase(loop.open, this);
  loop.connectionClosed.cancel();
}

void Connection::cancel() {
  boost::system::error_code ignored;
  socket.cancel(ignored);
}

void ServerLoop::stopAll() {
  stopping = true;
  now = Clock::now();
  stopDeadline = now + std::chrono::milliseconds(std::max<std::int64_t>(tilvaneSettings.stopTimeoutMs, 0));
  boost::system::error_code ignored;
  acceptor.close(ignored);
  for (Connection* connection : open) {
    connection->stopping = true;
    connection->deadline = std::min(connection->deadline, stopDeadline);
    if (connection->abandonWait) connection->abandonWait();
    if (connection->page)
      connection->page->closeWith(beast::websocket::close_code::going_away, tilvaneSettings.stopTimeoutMs);
    else if (connection->reading)
      connection->cancel();
  }
}

void ServerLoop::closeAll() {
  stopping = true;
  boost::system::error_code ignored;
  acceptor.close(ignored);
  for (Connection* connection : open) {
    connection->stopping = true;
    if (connection->page) connection->page->end();
    connection->socket.close(ignored);
  }
}


std::shared_ptr<ServerRoom> newServerRoom(RuntimeVars& vars) {
  auto renderer = std::make_shared<HttpRenderer>();
  vars.httpRenderer = renderer.get();
  return renderer;
}

// Published before any request or push can come (the facade creates it at
// start-up), and never let go of while the process runs.
HttpRenderer& getInstance() { return *tilvaneVars->httpRenderer.load(std::memory_order_relaxed); }

unsigned short listeningPort() { return getInstance().listeningPort(); }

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

Reply errorReply(http::status status, std::string_view message, std::vector<HeaderPair> headers) {
  const Json body{{"error", std::to_string(static_cast<unsigned>(status))}, {"value", message}};
  // A handler's message may hold any bytes; the reply must still go out.
  return Reply{status, body.dump(-1, ' ', false, Json::error_handler_t::replace), std::move(headers)};
}

std::string_view contentTypeFor(std::string_view path) {
  static constexpr std::pair<std::string_view, std::string_view> table[] = {
      {".json", "application/json;charset=utf-8"}, {".js", "text/javascript;charset=utf-8"},
      // Browsers run a module script only when it comes as JavaScript.
      {".mjs", "text/javascript;charset=utf-8"},
      {".css", "text/css;charset=utf-8"},          {".jpg", "image/jpeg"},
      {".txt", "text/plain;charset=utf-8"},        {".map", "application/octet-stream"},
  };
  const std::string_view extension = extensionOf(path);
  for (const auto& [ext, type] : table)
    if (ext == extension) return type;
  return "text/html;charset=utf-8";
}

std::string cleanPath(std::string_view requestPath) {
  if (requestPath.find("..") == std::string_view::npos) return std::string(requestPath);
  return removeAll(removeAll(requestPath, "../"), "..");
}

std::optional<std::string> tokenGate(const Json& jsonMessage, const http::fields& headers) {
  if (tilvaneSettings.useGlobalToken && !globalToken::checkToken(*getInstance().globalTokens, headers)) {
    const Json& requestMember = jsonMessage.at("request");
    const std::string name = requestMember.is_string() ? requestMember.get<std::string>() : "";
    if (name == "getGlobalToken") return Json{{"useGlobalToken", tilvaneSettings.useGlobalToken}}.dump();
    throw ReqDeniedException("403 - Token expired");
  }
  return std::nullopt;
}

std::string dispatchHttpRequest(const Json& jsonMessage, const http::fields& headers) {
  if (std::optional<std::string> answer = tokenGate(jsonMessage, headers)) return std::move(*answer);
  return dispatchJsonRequest(jsonMessage);
}

DefaultHeader currentDefaultHeader() {
  HttpRenderer& renderer = getInstance();
  const std::vector<HeaderPair>& now = tilvaneVars->responseHttpHeader;
  const auto same = [&now](const std::vector<HeaderPair>& copy) {
    return std::equal(copy.begin(), copy.end(), now.begin(), now.end(),
                      [](const HeaderPair& a, const HeaderPair& b) { return a.key == b.key && a.val == b.val; });
  };
  if (!renderer.defaultHeader || !same(*renderer.defaultHeader))
    renderer.defaultHeader = std::make_shared<const std::vector<HeaderPair>>(now);
  return renderer.defaultHeader;
}

Route routeRequest(const Request& request) {
  const DefaultHeader defaultHeader = currentDefaultHeader();
  switch (hostCheck::checkHost(request)) {
    case hostCheck::Verdict::allowed:
      break;
    case hostCheck::Verdict::refused:
      return errorReply(http::status::forbidden, "403 - Host not allowed", *defaultHeader);
    case hostCheck::Verdict::badRequest:
      return errorReply(http::status::bad_request, "400 - Exactly one Host header required",
                        *defaultHeader);
  }

  const std::string_view target = pathOfTarget(request.target());
  std::string requestPath(target.substr(0, target.find_first_of("?#")));
  if (const auto separatorFound = requestPath.find_last_of("?#"); separatorFound != std::string::npos)
    requestPath.resize(separatorFound);
  if (requestPath == "/") requestPath = "/index.html";
  if (requestPath == "/index.html")
    if (const auto page = tilvaneVars->page.index(); !isBlank(*page)) {
      Reply reply = typedReply("text/html;charset=utf-8", defaultHeader);
      reply.body = *page;
      return reply;
    }
  return routeBeyondIndex(request, requestPath, defaultHeader);
}

asio::awaitable<void> writeReply(Connection& connection, Reply reply, unsigned version,
                                 bool keepAlive, bool headOnly) {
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
  PieceBuffer piece;
  std::uint64_t offset = 0;
  do {
    const auto size = static_cast<std::size_t>(std::min<std::uint64_t>(length - offset, filePieceBytes));
    readPiece(*reply.file, offset, size, piece.data.get());
    co_await writeBoth(connection, offset == 0 ? asio::buffer(head) : asio::const_buffer(),
                       asio::buffer(piece.data.get(), size));
    offset += size;
  } while (offset < length);
}

bool wantsUpgrade(const Request& request) {
  return http::token_list(request[http::field::connection]).exists("upgrade");
}

// The reply for a handler that answers at once, which needs no reply object
// to answer through; none for a deferred one.
std::optional<Reply> answerAtOnce(const HandlerRoute& handled) {
  try {
    if (std::optional<std::string> answer = dispatchAtOnce(handled.jsonMessage))
      return answered(std::move(*answer));
    return std::nullopt;
  } catch (abi::__forced_unwind&) {
    throw;
  } catch (...) {
    return replyForCurrentError(handled.defaultHeader);
  }
}

// A handler that answers at once and a reply the socket takes whole make no
// further trip through the loop, nor a coroutine frame of their own.
asio::awaitable<bool> handleRequest(Connection& connection, Request request) {
  Route route = routeRequest(request);
  // Read into the route's value where it was needed.
  keepBodyBuffer(std::move(request.body()));
  if (auto* handled = std::get_if<HandlerRoute>(&route)) {
    if (std::optional<Reply> atOnce = answerAtOnce(*handled)) {
      route = std::move(*atOnce);
    } else {
      const Dispatched dispatched = dispatchNow(connection, handled->jsonMessage);
      if (!dispatched.waiter->outcome) co_await waitForOutcome(connection, dispatched);
      route = replyForOutcome(outcomeOf(dispatched), handled->defaultHeader);
    }
  }
  if (auto* reply = std::get_if<Reply>(&route)) {
    const bool keepAlive = request.keep_alive() && !wantsUpgrade(request) && !connection.stopping;
    const bool headOnly = request.method() == http::verb::head;
    if (reply->file) {
      co_await writeReply(connection, std::move(*reply), request.version(), keepAlive, headOnly);
    } else {
      serializeHead(connection.head, *reply, reply->body.size(), request.version(), keepAlive);
      Unwritten rest = writeNow(connection, asio::buffer(connection.head),
                                headOnly ? asio::const_buffer() : asio::buffer(reply->body));
      if (beast::buffer_bytes(rest) != 0) co_await writeRest(connection, std::move(rest));
    }
    co_return keepAlive;
  }
  co_await webSocketSession(connection, std::move(request));
  co_return false;
}

}  // namespace tilvane::server
