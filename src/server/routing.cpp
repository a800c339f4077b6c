#include "server/routing.hpp"

#include <cxxabi.h>

#include <boost/beast/http/rfc7230.hpp>
#include <boost/beast/websocket/rfc6455.hpp>

#include "core/logging.hpp"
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

Route fromEndpoint(std::variant<HttpReply, HandlerRoute>&& answer) {
  if (auto* reply = std::get_if<HttpReply>(&answer)) return std::move(*reply);
  return std::move(std::get<HandlerRoute>(answer));
}

// Steps after the index page: files, "/ws" and the JSON endpoint, with the
// errors they raise turned into error replies.
Route routeBeyondIndex(const Request& request, const std::string& requestPath,
                       const DefaultHeader& defaultHeader) {
  try {
    const std::string cleaned = cleanPath(requestPath);
    const std::string& folder = tilvaneVars->staticDir;
    // Made for every request and kept by none: one buffer serves them all.
    thread_local std::string potentialFilename;
    potentialFilename.clear();
    potentialFilename += folder;
    if (!cleaned.starts_with('/')) potentialFilename += '/';
    potentialFilename += cleaned;
    if (auto file = getInstance().servedFolder.open(folder, potentialFilename)) {
      TILVANE_LOG(Debug, "Sending " + potentialFilename);
      HttpReply reply = typedReply(contentTypeFor(potentialFilename), defaultHeader);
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
    return fromEndpoint(answerJsonRequest(request, defaultHeader));
  } catch (abi::__forced_unwind&) {
    throw;
  } catch (...) {
    return replyForCurrentError(defaultHeader);
  }
}

}  // namespace

std::string cleanPath(std::string_view requestPath) {
  if (requestPath.find("..") == std::string_view::npos) return std::string(requestPath);
  return removeAll(removeAll(requestPath, "../"), "..");
}

Route routeRequest(const Request& request) {
  const DefaultHeader defaultHeader = currentDefaultHeader();
  switch (hostCheck::checkHost(request)) {
    case hostCheck::Verdict::allowed:
      break;
    case hostCheck::Verdict::refused:
      return errorReply(http::status::forbidden, "403 - Host not allowed", *defaultHeader);
    case hostCheck::Verdict::badRequest:
      return errorReply(http::status::bad_request, "400 - Exactly one Host header required", *defaultHeader);
  }

  const std::string_view target = pathOfTarget(request.target());
  std::string requestPath(target.substr(0, target.find_first_of("?#")));
  if (const auto separatorFound = requestPath.find_last_of("?#"); separatorFound != std::string::npos)
    requestPath.resize(separatorFound);
  if (requestPath == "/") requestPath = "/index.html";
  if (requestPath == "/index.html")
    if (const auto page = tilvaneVars->page.index(); !isBlank(*page)) {
      HttpReply reply = typedReply("text/html;charset=utf-8", defaultHeader);
      reply.body = *page;
      return reply;
    }
  return routeBeyondIndex(request, requestPath, defaultHeader);
}

bool wantsUpgrade(const Request& request) {
  return http::token_list(request[http::field::connection]).exists("upgrade");
}

// A handler that answers at once and a reply the socket takes whole make no
// further trip through the loop, nor a coroutine frame of their own.
asio::awaitable<bool> handleRequest(Connection& connection, Request request) {
  Route route = routeRequest(request);
  // Read into the route's value where it was needed.
  keepBodyBuffer(std::move(request.body()));
  if (auto* handled = std::get_if<HandlerRoute>(&route)) {
    if (std::optional<HttpReply> atOnce = answerAtOnce(*handled))
      route = std::move(*atOnce);
    else
      route = co_await answerDeferred(connection, *handled);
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
