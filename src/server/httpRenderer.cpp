#include "server/httpRenderer.hpp"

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

Reply answerJsonRequest(const Request& request) {
  const std::string& body = request.body();
  if (body.empty()) throw ReqUnknownException("404 - File not found");
  TILVANE_LOG(Debug, logPreview(body));
  const Json jsonMessage = parseJson(body);
  std::string response = dispatchHttpRequest(jsonMessage, request);
  const std::string currentToken =
      globalToken::byteToString(globalToken::getFreshToken(*getInstance().globalTokens));
  return Reply{http::status::ok, std::move(response), {{"global-token", currentToken}}};
}

// Steps after the index page: files, "/ws" and the JSON endpoint, with the
// errors they raise turned into error replies.
Route routeBeyondIndex(const Request& request, const std::string& requestPath,
                       const std::vector<HeaderPair>& defaultHeader) {
  try {
    const std::string cleaned = cleanPath(requestPath);
    const std::string potentialFilename =
        tilvaneVars->staticDir + (cleaned.starts_with('/') ? "" : "/") + cleaned;
    if (paths::isRegularFile(potentialFilename)) {
      TILVANE_LOG(Debug, "Sending " + potentialFilename);
      return Reply{http::status::ok, paths::readFile(potentialFilename),
                   withContentType(contentTypeFor(potentialFilename), defaultHeader)};
    }
    if (requestPath == "/ws") {
      if (!hostCheck::originAllowed(request))
        return errorReply(http::status::forbidden, "403 - Host not allowed", defaultHeader);
      return WebSocketRoute{};
    }
    return answerJsonRequest(request);
  } catch (...) {
    return replyForCurrentError(defaultHeader);
  }
}

}  // namespace

void initModule() {
  if (!instance) instance = new HttpRenderer;  // pinned for the life of the process
}

// Created once even when a push from another thread comes first.
HttpRenderer& getInstance() {
  static HttpRenderer* const renderer = [] {
    initModule();
    tilvaneVars->httpRenderer = &instance;
    return instance;
  }();
  return *renderer;
}

Reply errorReply(http::status status, std::string_view message, std::vector<HeaderPair> headers) {
  const Json body{{"error", std::to_string(static_cast<unsigned>(status))}, {"value", message}};
  return Reply{status, body.dump(), std::move(headers)};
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

std::string dispatchHttpRequest(const Json& jsonMessage, const http::fields& headers) {
  if (tilvaneSettings.useGlobalToken && !globalToken::checkToken(*getInstance().globalTokens, headers)) {
    const Json& requestMember = jsonMessage.at("request");
    const std::string name = requestMember.is_string() ? requestMember.get<std::string>() : "";
    if (name == "getGlobalToken") return Json{{"useGlobalToken", tilvaneSettings.useGlobalToken}}.dump();
    throw ReqDeniedException("403 - Token expired");
  }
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

  std::string requestPath(request.target().substr(0, request.target().find_first_of("?#")));
  if (const auto separatorFound = requestPath.find_last_of("?#"); separatorFound != std::string::npos)
    requestPath.resize(separatorFound);
  if (requestPath == "/") requestPath = "/index.html";
  if (requestPath == "/index.html" && !isBlank(indexContent))
    return Reply{http::status::ok, indexContent,
                 withContentType("text/html;charset=utf-8", defaultHeader)};
  return routeBeyondIndex(request, requestPath, defaultHeader);
}

asio::awaitable<void> writeReply(tcp::socket& stream, Reply reply, unsigned version,
                                 bool keepAlive) {
  http::response<http::string_body> response{reply.status, version};
  for (const HeaderPair& header : reply.headers) response.insert(lowerCase(header.key), header.val);
  response.insert("content-length", std::to_string(reply.body.size()));
  if (version < 11 && keepAlive) response.insert("connection", "keep-alive");
  if (version >= 11 && !keepAlive) response.insert("connection", "close");
  response.body() = std::move(reply.body);
  co_await http::async_write(stream, response, asio::use_awaitable);
}

bool wantsUpgrade(const Request& request) {
  return http::token_list(request[http::field::connection]).exists("upgrade");
}

asio::awaitable<bool> handleRequest(tcp::socket& stream, Request request) {
  Route route = routeRequest(request);
  if (auto* reply = std::get_if<Reply>(&route)) {
    const bool keepAlive = request.keep_alive() && !wantsUpgrade(request);
    co_await writeReply(stream, std::move(*reply), request.version(), keepAlive);
    co_return keepAlive;
  }
  co_await webSocketSession(std::move(stream), std::move(request));
  co_return false;
}

}  // namespace tilvane::server
