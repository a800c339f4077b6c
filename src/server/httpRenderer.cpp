#include "server/httpRenderer.hpp"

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
#include <boost/asio/write.hpp>
#include <boost/beast/websocket/rfc6455.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http/rfc7230.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/system/system_error.hpp>

#include "core/json.hpp"
#include "core/logging.hpp"
#include "core/paths.hpp"
#include "server/hostCheck.hpp"
#include "server/wsSession.hpp"

namespace tilvane::server {

namespace {

HttpRenderer* instance = nullptr;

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

std::vector<HeaderPair> withContentType(std::string_view contentType,
                                        const std::vector<HeaderPair>& defaultHeader) {
  std::vector<HeaderPair> headers{{"Content-Type", std::string(contentType)}};
  headers.insert(headers.end(), defaultHeader.begin(), defaultHeader.end());
  return headers;
}

// Called inside a catch block: the reply for the error being handled.
Reply replyForCurrentError(const std::vector<HeaderPair>& defaultHeader) {
  try {
    throw;
  } catch (const ReqUnknownException& e) {
    return errorReply(http::status::not_found, e.what(), defaultHeader);
  } catch (const ReqDeniedException& e) {
    return errorReply(http::status::forbidden, e.what(), defaultHeader);
  } catch (const ServerException& e) {
    return errorReply(http::status::internal_server_error, e.what(), defaultHeader);
  } catch (const Json::parse_error&) {
    return errorReply(http::status::internal_server_error, "request doesn't contain valid json",
                      defaultHeader);
  } catch (const Json::out_of_range&) {
    return errorReply(http::status::internal_server_error, "request doesn't contain valid json",
                      defaultHeader);
  } catch (const boost::system::system_error& e) {
    return errorReply(http::status::internal_server_error,
                      "server error: " + e.code().message(), defaultHeader);
  } catch (const std::exception& e) {
    return errorReply(http::status::internal_server_error,
                      std::string("server error: ") + e.what(), defaultHeader);
  }
}

Reply answered(std::string response) {
  const std::string currentToken =
      globalToken::byteToString(globalToken::getFreshToken(*getInstance().globalTokens));
  return Reply{http::status::ok, std::move(response), {{"global-token", currentToken}}};
}

Route answerJsonRequest(const Request& request, const std::vector<HeaderPair>& defaultHeader) {
  const std::string& body = request.body();
  if (body.empty()) throw ReqUnknownException("404 - File not found");
  TILVANE_LOG(Debug, logPreview(body));
  Json jsonMessage = parseJson(body);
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
  // Most requests name no file at all: a stat answers them without the cost
  // of an open.
  struct stat named {};
  const int folderFd = servedFolderFd(folder);
  if (folderFd < 0 || ::fstatat(folderFd, relative.c_str(), &named, 0) != 0 || !S_ISREG(named.st_mode))
    return nullptr;
  const int fd = openBeneath(folder, relative);
  if (fd < 0) {
    const int err = errno;
    // A file that is there but cannot be read is an error, as before; a
    // missing one, a folder or one that leads outside is no file at all.
    if (err == EACCES)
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
                       const std::vector<HeaderPair>& defaultHeader) {
  try {
    const std::string cleaned = cleanPath(requestPath);
    const std::string potentialFilename =
        tilvaneVars->staticDir + (cleaned.starts_with('/') ? "" : "/") + cleaned;
    if (auto file = openServedFile(potentialFilename)) {
      TILVANE_LOG(Debug, "Sending " + potentialFilename);
      Reply reply{http::status::ok, {}, withContentType(contentTypeFor(potentialFilename), defaultHeader)};
      reply.file = std::move(file);
      return reply;
    }
    if (requestPath == "/ws") {
      if (!beast::websocket::is_upgrade(request))
        return errorReply(http::status::bad_request, "400 - WebSocket upgrade required", defaultHeader);
      if (!hostCheck::originAllowed(request))
        return errorReply(http::status::forbidden, "403 - Host not allowed", defaultHeader);
      return WebSocketRoute{};
    }
    return answerJsonRequest(request, defaultHeader);
  } catch (...) {
    return replyForCurrentError(defaultHeader);
  }
}

constexpr auto noThrow = asio::as_tuple(asio::use_awaitable);

[[noreturn]] void connectionFailed(const boost::system::error_code& ec) {
  throw boost::system::system_error(ec);
}

// The file goes out in pieces read into one small buffer, so a client that
// does not read holds at most that buffer. (sendfile would raise SIGPIPE on
// a reset connection, and a library must not change the process's signals.)
constexpr std::uint64_t filePieceBytes = 64 * 1024;

// `size` bytes of the file from `offset`. A file that shrank under us cannot
// keep the length already promised: the connection ends.
std::string readPiece(const ServedFile& file, std::uint64_t offset, std::size_t size) {
  std::string piece(size, '\0');
  std::size_t got = 0;
  while (got < size) {
    const ssize_t n = ::pread(file.fd, piece.data() + got, size - got, static_cast<off_t>(offset + got));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0)
      connectionFailed(n == 0 ? asio::error::make_error_code(asio::error::eof)
                              : boost::system::error_code(errno, boost::system::system_category()));
    got += static_cast<std::size_t>(n);
  }
  return piece;
}

asio::awaitable<void> sendFile(Connection& connection, const ServedFile& file) {
  for (std::uint64_t offset = 0; offset < file.size;) {
    const auto size = static_cast<std::size_t>(std::min(file.size - offset, filePieceBytes));
    const std::string piece = readPiece(file, offset, size);
    connection.allow(tilvaneSettings.bodyTimeoutMs);
    const auto [ec, written] = co_await asio::async_write(connection.socket, asio::buffer(piece), noThrow);
    if (ec) connectionFailed(ec);
    offset += size;
  }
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

asio::awaitable<ReplyOutcome> dispatchAndWait(Connection& connection, const Json& jsonMessage) {
  auto loopExecutor = getInstance().io.get_executor();
  auto waiter = std::make_shared<OutcomeWaiter>(co_await asio::this_coro::executor);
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
  const auto cancel = reply.canceller();
  dispatchJsonRequest(jsonMessage, std::move(reply));
  if (!waiter->outcome) {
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
  if (waiter->outcome) co_return std::move(*waiter->outcome);
  ReplyOutcome stopped;
  stopped.kind = ErrorKind::cancelled;
  stopped.message = waiter->gaveUpBecause;
  co_return stopped;
}

// The HTTP answer for a request's outcome: a thrown error as the error table
// maps it, a rejection by its kind.
Reply replyForOutcome(ReplyOutcome outcome, const std::vector<HeaderPair>& defaultHeader) {
  if (outcome.resolved) return answered(std::move(outcome.text));
  if (outcome.exception) {
    try {
      std::rethrow_exception(outcome.exception);
    } catch (...) {
      return replyForCurrentError(defaultHeader);
    }
  }
  switch (outcome.kind) {
    case ErrorKind::unknownRequest:
      return errorReply(http::status::not_found, outcome.message, defaultHeader);
    case ErrorKind::denied:
      return errorReply(http::status::forbidden, outcome.message, defaultHeader);
    case ErrorKind::cancelled:
      return errorReply(http::status::service_unavailable, "server error: " + outcome.message, defaultHeader);
    case ErrorKind::timeout:
      return errorReply(http::status::gateway_timeout, "server error: " + outcome.message, defaultHeader);
    case ErrorKind::handler:
    case ErrorKind::internal:
      break;
  }
  return errorReply(http::status::internal_server_error, "server error: " + outcome.message, defaultHeader);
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


void initModule() {
  if (!instance) instance = new HttpRenderer;  // pinned for the life of the process
}

// Created once even when a push from another thread comes first.
HttpRenderer& getInstance() {
  static HttpRenderer* const renderer = [] {
    initModule();
    tilvaneVars->httpRenderer = instance;
    return instance;
  }();
  return *renderer;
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

Route routeRequest(const Request& request) {
  const std::vector<HeaderPair> defaultHeader = tilvaneVars->responseHttpHeader;
  switch (hostCheck::checkHost(request)) {
    case hostCheck::Verdict::allowed:
      break;
    case hostCheck::Verdict::refused:
      return errorReply(http::status::forbidden, "403 - Host not allowed", defaultHeader);
    case hostCheck::Verdict::badRequest:
      return errorReply(http::status::bad_request, "400 - Exactly one Host header required",
                        defaultHeader);
  }

  const std::string_view target = pathOfTarget(request.target());
  std::string requestPath(target.substr(0, target.find_first_of("?#")));
  if (const auto separatorFound = requestPath.find_last_of("?#"); separatorFound != std::string::npos)
    requestPath.resize(separatorFound);
  if (requestPath == "/") requestPath = "/index.html";
  if (requestPath == "/index.html" && !isBlank(indexContent))
    return Reply{http::status::ok, indexContent,
                 withContentType("text/html;charset=utf-8", defaultHeader)};
  return routeBeyondIndex(request, requestPath, defaultHeader);
}

asio::awaitable<void> writeReply(Connection& connection, Reply reply, unsigned version,
                                 bool keepAlive, bool headOnly) {
  http::response<http::string_body> response{reply.status, version};
  for (const HeaderPair& header : reply.headers) response.insert(lowerCase(header.key), header.val);
  const std::uint64_t length = reply.file ? reply.file->size : reply.body.size();
  response.insert("content-length", std::to_string(length));
  if (version < 11 && keepAlive) response.insert("connection", "keep-alive");
  if (version >= 11 && !keepAlive) response.insert("connection", "close");
  if (!reply.file && !headOnly) response.body() = std::move(reply.body);
  // A small file goes out with its headers in one write, as one piece.
  if (reply.file && !headOnly && reply.file->size <= filePieceBytes) {
    response.body() = readPiece(*reply.file, 0, static_cast<std::size_t>(reply.file->size));
    reply.file.reset();
  }
  http::response_serializer<http::string_body> serializer(response);
  while (!serializer.is_done()) {
    connection.allow(tilvaneSettings.bodyTimeoutMs);
    const auto [ec, n] = co_await http::async_write_some(connection.socket, serializer, noThrow);
    if (ec) connectionFailed(ec);
  }
  if (reply.file && !headOnly) co_await sendFile(connection, *reply.file);
}

bool wantsUpgrade(const Request& request) {
  return http::token_list(request[http::field::connection]).exists("upgrade");
}

asio::awaitable<bool> handleRequest(Connection& connection, Request request) {
  Route route = routeRequest(request);
  if (auto* handled = std::get_if<HandlerRoute>(&route))
    route = replyForOutcome(co_await dispatchAndWait(connection, handled->jsonMessage),
                            handled->defaultHeader);
  if (auto* reply = std::get_if<Reply>(&route)) {
    const bool keepAlive = request.keep_alive() && !wantsUpgrade(request) && !connection.stopping;
    const bool headOnly = request.method() == http::verb::head;
    co_await writeReply(connection, std::move(*reply), request.version(), keepAlive, headOnly);
    co_return keepAlive;
  }
  co_await webSocketSession(connection, std::move(request));
  co_return false;
}

}  // namespace tilvane::server
