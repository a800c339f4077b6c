#include "server/routing.hpp"

#include <cxxabi.h>

#include <boost/beast/http/rfc7230.hpp>
#include <boost/beast/websocket/rfc6455.hpp>

#include "core/text.hpp"
#include "core/logging.hpp"
#include "core/servedFiles.hpp"
#include "server/hostCheck.hpp"
#include "server/httpRenderer.hpp"
#include "server/wsSession.hpp"

namespace tilvane::server {

namespace {

std::string lowerCase(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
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

// The file, or the part of it a GET's "Range" names (206), or 416 when the
// file holds none of that part; so that media can seek.
HttpReply fileReply(const Request& request, std::shared_ptr<ServedFile> file, std::string_view contentType,
                    const DefaultHeader& defaultHeader) {
  const RangeAsked range = request.method() == http::verb::get ? rangeAsked(request, file->size) : RangeAsked{};
  const std::string size = std::to_string(file->size);
  if (range.kind == RangeAsked::Kind::unsatisfiable) {
    HttpReply refused =
        errorReply(http::status::range_not_satisfiable, "416 - Range Not Satisfiable", *defaultHeader);
    refused.headers.insert(refused.headers.begin(), {"Content-Range", "bytes */" + size});
    return refused;
  }
  HttpReply reply = typedReply(contentType, defaultHeader);
  if (range.kind == RangeAsked::Kind::part) {
    reply.status = http::status::partial_content;
    reply.headers.push_back({"Content-Range", "bytes " + std::to_string(range.first) + "-" +
                                                  std::to_string(range.first + range.count - 1) + "/" + size});
    file->from = range.first;
    file->count = range.count;
  }
  reply.file = std::move(file);
  return reply;
}

Route fromEndpoint(std::variant<HttpReply, HandlerRoute>&& answer) {
  if (auto* reply = std::get_if<HttpReply>(&answer)) return std::move(*reply);
  return std::move(std::get<HandlerRoute>(answer));
}

// Steps after the index page: files, "/ws" and the JSON endpoint, with the
// errors they raise turned into error replies. `requestPath` is resolved
// (servedFiles::resolvePath), or empty for a path that names no file.
Route routeBeyondIndex(HttpRenderer& renderer, const Request& request, const std::string& requestPath,
                       const DefaultHeader& defaultHeader) {
  try {
    const std::string& folder = renderer.core.staticDir;
    // Made for every request and kept by none: one buffer serves them all.
    thread_local std::string potentialFilename;
    potentialFilename.clear();
    potentialFilename += folder;
    potentialFilename += requestPath;
    if (auto file = requestPath.empty() ? nullptr : renderer.servedFolder.open(folder, potentialFilename)) {
      TILVANE_LOG(Debug, "Sending " + potentialFilename);
      return fileReply(request, std::move(file), contentTypeFor(potentialFilename), defaultHeader);
    }
    if (requestPath == "/ws") {
      if (!beast::websocket::is_upgrade(request))
        return errorReply(http::status::bad_request, "400 - WebSocket upgrade required", *defaultHeader);
      if (!hostCheck::originAllowed(request))
        return errorReply(http::status::forbidden, "403 - Host not allowed", *defaultHeader);
      return WebSocketRoute{};
    }
    return fromEndpoint(answerJsonRequest(renderer, request, defaultHeader));
  } catch (abi::__forced_unwind&) {
    throw;
  } catch (...) {
    return replyForCurrentError(defaultHeader);
  }
}

}  // namespace

Route routeRequest(HttpRenderer& renderer, const Request& request) {
  const DefaultHeader defaultHeader = currentDefaultHeader(renderer);
  switch (hostCheck::checkHost(request)) {
    case hostCheck::Verdict::allowed:
      break;
    case hostCheck::Verdict::refused:
      return errorReply(http::status::forbidden, "403 - Host not allowed", *defaultHeader);
    case hostCheck::Verdict::badRequest:
      return errorReply(http::status::bad_request, "400 - Exactly one Host header required", *defaultHeader);
  }
  // A check that reads the first Origin must not be shown another behind it.
  if (request.count(http::field::origin) > 1)
    return errorReply(http::status::bad_request, "400 - At most one Origin header allowed", *defaultHeader);

  const std::string_view target = pathOfTarget(request.target());
  // Escapes decoded and dot segments resolved, as a browser means the path;
  // a path that names no file (a malformed or escaped "/") goes on empty.
  std::string requestPath = servedFiles::resolvePath(target.substr(0, target.find_first_of("?#"))).value_or("");
  if (requestPath == "/") requestPath = "/index.html";
  if (requestPath == "/index.html")
    if (const auto page = renderer.core.page.index(); !isBlank(*page)) {
      HttpReply reply = typedReply("text/html;charset=utf-8", defaultHeader);
      reply.body = *page;
      return reply;
    }
  return routeBeyondIndex(renderer, request, requestPath, defaultHeader);
}

bool wantsUpgrade(const Request& request) {
  return http::token_list(request[http::field::connection]).exists("upgrade");
}

// A handler that answers at once and a reply the socket takes whole make no
// further trip through the loop, nor a coroutine frame of their own.
asio::awaitable<bool> handleRequest(Connection& connection, Request request) {
  HttpRenderer& renderer = connection.loop.renderer;
  Route route = routeRequest(renderer, request);
  // Read into the route's value where it was needed.
  keepBodyBuffer(std::move(request.body()));
  if (auto* handled = std::get_if<HandlerRoute>(&route)) {
    std::optional<Dispatcher::Call> deferred;
    if (std::optional<HttpReply> atOnce = answerAtOnce(renderer, *handled, deferred))
      route = std::move(*atOnce);
    else
      route = co_await answerDeferred(connection, *handled, *deferred);
  }
  if (auto* reply = std::get_if<HttpReply>(&route)) {
    const bool keepAlive = request.keep_alive() && !wantsUpgrade(request) && !connection.stopping;
    const bool headOnly = request.method() == http::verb::head;
    if (reply->file) {
      co_await writeReply(connection, std::move(*reply), request.version(), keepAlive, headOnly);
    } else {
      Unwritten rest = writeAtOnce(connection, *reply, request.version(), keepAlive, headOnly);
      if (beast::buffer_bytes(rest) != 0) co_await writeRest(connection, std::move(rest));
    }
    co_return keepAlive;
  }
  co_await webSocketSession(connection, std::move(request));
  co_return false;
}

}  // namespace tilvane::server
