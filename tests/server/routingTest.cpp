/*
 * Checks which answer the server gives to which request: files, the page kept in memory, JSON
 * requests behind a token, and requests turned away before any of these. Many tests are tables
 * whose rows go to a live server and are compared by status, body or the exact set of header
 * names. Each test starts the server itself, because settings and some files have to be in place
 * first while others are added afterwards. Malformed requests, and replies whose spelling matters,
 * go through raw text instead of the request builder. The host rules are also called directly,
 * without a server.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "server/hostCheck.hpp"
#include "serverTestSupport.hpp"
#include "testHandlers.hpp"

namespace tilvane::test {
namespace {

// Which global-token header a test sends. A valid token has 44 characters, which fits Base64 of 32
// bytes. Cut to 31 it is no whole number of four-character groups; cut to 40 it is, in spite of
// the name, still shorter than a valid one and stands for 30 bytes.
enum class TokenKind { none, valid, short31, long40 };

// Lower-cases the names so that comparing sets does not depend on spelling, which has a test of
// its own. A set drops repeats, so a header sent twice looks the same as one sent once.
std::set<std::string> headerNames(const Response& response) {
  std::set<std::string> names;
  for (const auto& field : response) {
    std::string name(field.name_string());
    std::transform(name.begin(), name.end(), name.begin(), ::tolower);
    names.insert(name);
  }
  return names;
}

// The sets are compared for equality, so a header too many fails as much as one missing. Files
// name their type, errors do not, and replies to JSON requests carry a token but no
// access-control-allow-origin.
const std::set<std::string> fileHeaders{"content-type", "access-control-allow-origin",
                                        "content-length"};
const std::set<std::string> errorHeaders{"access-control-allow-origin", "content-length"};
const std::set<std::string> jsonHeaders{"global-token", "content-length"};

std::string errorBody(const std::string& code, const std::string& value) {
  return Json{{"error", code}, {"value", value}}.dump();
}

class Routing : public ServerSettings {
 protected:
  void SetUp() override {
    ServerSettings::SetUp();
    registerTestHandlers();
    folder_.add("main.js", "js");
    folder_.add("Main.JS", "JS");
    folder_.add("logo.png", "png");
    folder_.add("data.bin1", "bin");
    folder_.add("app.js.map", "map");
    folder_.add("style.css", "css");
    folder_.add("data.json", "{}");
    folder_.add("notes.txt", "notes");
    folder_.add("photo.jpg", "jpg");
    folder_.add("secret.txt", "secret");
    folder_.add("x", "x");
    folder_.add("sub/page.html", "page");
  }

  // For any kind but none, tokenText() first makes a request of its own to fetch a token, so such
  // a row sends two requests over the same client.
  Response ask(http::verb verb, const std::string& target, const std::string& body,
               TokenKind token = TokenKind::none) {
    auto request = makeRequest(verb, target, body);
    if (token != TokenKind::none) request.set("global-token", tokenText(token));
    return client().send(std::move(request));
  }

  std::string tokenText(TokenKind kind) {
    const std::string valid = fetchToken();
    switch (kind) {
      case TokenKind::short31: return valid.substr(0, 31);
      case TokenKind::long40: return valid.substr(0, 40);
      default: return valid;
    }
  }

  std::string fetchToken() {
    const Response r = client().send(
        makeRequest(http::verb::post, "/api", R"({"request":"getGlobalToken"})"));
    return std::string(r["global-token"]);
  }

  // The loop reads the settings: it ends before they are put back.
  void TearDown() override {
    client_.reset();
    server_.reset();
    ServerSettings::TearDown();
  }

  void startServer() { server_.emplace(folder_.indexFile()); }
  HttpClient& client() {
    // Made on first use because the port is known only once a server runs, so server_ must be
    // filled before the first call. The same client then serves the rest of the test.
    if (!client_) client_.emplace(server_->port());
    return *client_;
  }

  ServedFolder folder_;
  std::optional<ServerThread> server_;
  std::optional<HttpClient> client_;
};

TEST_F(Routing, PathsFilesAndErrors) {
  // Order matters: the page is taken into memory at the start, and the two files below are added
  // afterwards. The index rows must still show the old page, and folder.js is a folder that looks
  // like a script.
  startServer();
  folder_.add("index.html", "<p>changed on disk</p>");  // the page is served from memory
  folder_.add("folder.js/inner.txt", "inner");

  const std::string html = "text/html;charset=utf-8";
  const std::string unknown = errorBody("404", "404 - File not found");
  const std::string invalid = errorBody("500", "request doesn't contain valid json");
  const std::string getToken = R"({"request":"getGlobalToken"})";
  // The rows also fix which rule wins. The path / serves the page even when a JSON request is
  // posted to it, while the same body sent with GET to a path without a file is handled as a
  // request. /../secret.txt loses its dot segment and finds the file inside, but /....//x has a
  // segment of four dots, which is an ordinary name, and is not found. An empty contentType means
  // that the type is not compared. The damaged tokens differ: 31 characters give 403, 40 give 500.
  const struct {
    const char* what;
    http::verb verb;
    std::string target, body;
    TokenKind token;
    unsigned status;
    std::string contentType, reply;
    std::set<std::string> headers;
  } cases[] = {
      {"index from memory", http::verb::get, "/", "", TokenKind::none, 200, html, "<p>index</p>", fileHeaders},
      {"index with a query", http::verb::get, "/index.html?x=1", "", TokenKind::none, 200, html, "<p>index</p>", fileHeaders},
      {"a request posted to /", http::verb::post, "/", getToken, TokenKind::none, 200, html, "<p>index</p>", fileHeaders},
      {"javascript", http::verb::get, "/main.js", "", TokenKind::none, 200, "text/javascript;charset=utf-8", "js", fileHeaders},
      {"extension case matters", http::verb::get, "/Main.JS", "", TokenKind::none, 200, html, "JS", fileHeaders},
      {"image", http::verb::get, "/logo.png", "", TokenKind::none, 200, "image/png", "png", fileHeaders},
      {"unlisted extension", http::verb::get, "/data.bin1", "", TokenKind::none, 200, html, "bin", fileHeaders},
      {"source map", http::verb::get, "/app.js.map", "", TokenKind::none, 200, "application/octet-stream", "map", fileHeaders},
      {"css", http::verb::get, "/style.css", "", TokenKind::none, 200, "text/css;charset=utf-8", "css", fileHeaders},
      {"json file", http::verb::get, "/data.json", "", TokenKind::none, 200, "application/json;charset=utf-8", "{}", fileHeaders},
      {"text", http::verb::get, "/notes.txt", "", TokenKind::none, 200, "text/plain;charset=utf-8", "notes", fileHeaders},
      {"jpeg", http::verb::get, "/photo.jpg", "", TokenKind::none, 200, "image/jpeg", "jpg", fileHeaders},
      {"file in a folder", http::verb::get, "/sub/page.html", "", TokenKind::none, 200, html, "page", fileHeaders},
      {"parent reference removed", http::verb::get, "/../secret.txt", "", TokenKind::none, 200, "text/plain;charset=utf-8", "secret", fileHeaders},
      {"dots that are no dot segment", http::verb::get, "/....//x", "", TokenKind::none, 404, "", unknown, errorHeaders},
      {"no leading slash", http::verb::get, "notes.txt", "", TokenKind::none, 200, "text/plain;charset=utf-8", "notes", fileHeaders},
      {"absolute-form target", http::verb::get, "http://127.0.0.1:1/notes.txt?q", "", TokenKind::none, 200, "text/plain;charset=utf-8", "notes", fileHeaders},
      {"absolute-form index", http::verb::get, "HTTP://localhost", "", TokenKind::none, 200, html, "<p>index</p>", fileHeaders},
      {"/ws without an upgrade", http::verb::get, "/ws", "", TokenKind::none, 400, "", errorBody("400", "400 - WebSocket upgrade required"), errorHeaders},
      {"a folder is no file", http::verb::get, "/sub", "", TokenKind::none, 404, "", unknown, errorHeaders},
      {"nor one named like a file", http::verb::get, "/folder.js", "", TokenKind::none, 404, "", unknown, errorHeaders},
      {"a missing file", http::verb::get, "/missing.js", "", TokenKind::none, 404, "", unknown, errorHeaders},
      {"any method, no body", http::verb::options, "/nothing", "", TokenKind::none, 404, "", unknown, errorHeaders},
      {"GET with a JSON body", http::verb::get, "/nothing", getToken, TokenKind::none, 200, "", R"({"useGlobalToken":true})", jsonHeaders},
      {"blank body", http::verb::post, "/api", "   ", TokenKind::none, 500, "", invalid, errorHeaders},
      {"no token", http::verb::post, "/api", requestBody("echoAndModify", R"(["abc"])"), TokenKind::none, 403, "", errorBody("403", "403 - Token missing"), errorHeaders},
      {"short token counts as none", http::verb::post, "/api", requestBody("echoAndModify", R"(["abc"])"), TokenKind::short31, 403, "", errorBody("403", "403 - Token expired"), errorHeaders},
      {"token of 30 bytes", http::verb::post, "/api", requestBody("echoAndModify", R"(["abc"])"), TokenKind::long40, 500, "", errorBody("500", "server error: token too short"), errorHeaders},
      {"valid token", http::verb::post, "/api", requestBody("echoAndModify", R"(["abc"])"), TokenKind::valid, 200, "", "'abc' modified by back-end", jsonHeaders},
      {"unknown request", http::verb::post, "/api", requestBody("nobody"), TokenKind::valid, 404, "", errorBody("404", R"(404 - Request unknown: "nobody")"), errorHeaders},
      {"missing data", http::verb::post, "/api", R"({"request":"echoAndModify"})", TokenKind::valid, 500, "", invalid, errorHeaders},
      {"too few arguments", http::verb::post, "/api", requestBody("echoAndModify"), TokenKind::valid, 500, "", errorBody("500", "Called request 'echoAndModify' needs to contain at least 1 argument"), errorHeaders},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const Response r = ask(c.verb, c.target, c.body, c.token);
    EXPECT_EQ(r.result_int(), c.status);
    EXPECT_EQ(r.body(), c.reply);
    EXPECT_EQ(headerNames(r), c.headers);
    if (!c.contentType.empty()) EXPECT_EQ(r[http::field::content_type], c.contentType);
    if (c.headers.contains("access-control-allow-origin"))
      EXPECT_EQ(r[http::field::access_control_allow_origin], "http://127.0.0.1");
    if (c.headers.contains("global-token")) EXPECT_EQ(r["global-token"].size(), 44u);
  }

  // An array is not a request message: the gate's member lookup fails.
  const Response array = ask(http::verb::post, "/api", "[]");
  EXPECT_EQ(array.result_int(), 500u);
  EXPECT_TRUE(Json::parse(array.body())["value"].get<std::string>().starts_with("server error: "))
      << array.body();
}

// Paths as browsers send them: escapes decoded, dot segments resolved, and
// nothing that leaves the folder, however it is written.
TEST_F(Routing, EscapedPathsAndDotSegmentsStayInsideTheFolder) {
  // The served folder is a subfolder, so that a path that escaped it would
  // find the file beside it.
  folder_.add("www/index.html", "<p>index</p>");
  folder_.add("www/my file.txt", "spaced");
  folder_.add("www/\xc3\xbc.txt", "umlaut");
  folder_.add("www/a.txt", "top a");
  folder_.add("www/sub/a.txt", "sub a");
  // The name really contains a percent sign. /%2541.txt reaches it when escapes are decoded once,
  // %25 becoming %; decoding twice would ask for A.txt, which does not exist here.
  folder_.add("www/%41.txt", "literal percent");
  folder_.add("outside.txt", "outside");
  // Started by hand, since startServer() would serve the parent folder and outside.txt with it.
  server_.emplace((folder_.path() / "www" / "index.html").string());

  const std::string unknown = errorBody("404", "404 - File not found");
  // Escaped dots count as dots: /sub/x/%2E%2E/a.txt becomes /sub/x/../a.txt and then /sub/a.txt.
  // There is no folder x, so the path is resolved as text and not by walking the disk. A path that
  // ends up at the root, such as /sub/.., gets the page.
  const struct {
    std::string target, body;
  } served[] = {
      {"/my%20file.txt", "spaced"},
      {"/%C3%BC.txt", "umlaut"},
      {"/%c3%bc.txt", "umlaut"},
      {"/%61.txt", "top a"},
      {"/sub/../a.txt", "top a"},
      {"/sub/./a.txt", "sub a"},
      {"/sub/x/%2E%2E/a.txt", "sub a"},
      {"/./a.txt", "top a"},
      {"/sub/..", "<p>index</p>"},
      {"/%2541.txt", "literal percent"},
      {"/%69ndex.html", "<p>index</p>"},
  };
  for (const auto& c : served) {
    SCOPED_TRACE(c.target);
    EXPECT_EQ(ask(http::verb::get, c.target, "").body(), c.body);
  }
  // Besides ways to spell a parent folder, the list holds paths that a looser reading would
  // accept: /sub%2Fa.txt is refused although sub/a.txt exists, so an escaped slash is not taken
  // for a separator. /../outside.txt finds nothing because it resolves to www/outside.txt, which
  // is not there. Cut or malformed escapes, such as %4 at the end or %zz, are refused as well.
  const std::string refused[] = {
      "/../outside.txt", "/../../outside.txt", "/..%2Foutside.txt", "/..%2foutside.txt",
      "/%2e%2e/outside.txt", "/%2E%2E/outside.txt", "/%2e%2e%2foutside.txt", "/.%2e/outside.txt",
      "/%2e./outside.txt", "/sub/../../outside.txt", "/sub/%2e%2e/%2e%2e/outside.txt",
      "/sub/..%2F..%2Foutside.txt", "/./../outside.txt", "//../outside.txt", "/..//outside.txt",
      "/....//outside.txt", "/...//outside.txt", "/..\\outside.txt", "/%2e%2e%5coutside.txt",
      "/%252e%252e/outside.txt", "/%c0%ae%c0%ae/outside.txt", "/%c0%af../outside.txt",
      "/..%00/outside.txt", "/%00../outside.txt", "../outside.txt", "..%2Foutside.txt",
      "http://127.0.0.1/../outside.txt", "/sub%2Fa.txt", "/sub%2fa.txt", "/bad%zzescape",
      "/trailing%", "/trailing%4",
  };
  for (const std::string& target : refused) {
    SCOPED_TRACE(target);
    const Response r = ask(http::verb::get, target, "");
    EXPECT_EQ(r.result_int(), 404u);
    EXPECT_EQ(r.body(), unknown);
  }
}

// Without a valid token only "getGlobalToken" passes, and it is small: a
// larger body is refused before it is parsed, so that a cross-site POST
// cannot make the loop read what it likes. Text that is no JSON shows it:
// parsed, it would be answered 500.
TEST_F(Routing, ABodyWithoutAValidTokenIsRefusedBeforeItIsParsed) {
  tilvaneSettings.maxUnauthorisedBytes = 1000;
  startServer();
  // The string is never closed, so the text is no JSON: a 403 shows that it was refused unparsed,
  // a 500 that it was parsed. bigToken is valid JSON and fails on its size alone.
  const std::string notJson = R"({"request":"echoAndModify","data":[")" + std::string(5000, 'x');
  const std::string bigToken = R"({"request":"getGlobalToken","data":[")" + std::string(5000, 'x') + R"("]})";
  const std::string missing = errorBody("403", "403 - Token missing");
  const std::string expired = errorBody("403", "403 - Token expired");
  const std::string invalid = errorBody("500", "request doesn't contain valid json");
  // The 40-character token is answered 403 here but 500 in PathsFilesAndErrors, where the body is
  // small: for a large body the size decides first, and a token that does not hold is reported as
  // expired.
  const struct {
    const char* what;
    std::string body;
    TokenKind token;
    unsigned status;
    std::string reply;
  } cases[] = {
      {"large, no token", notJson, TokenKind::none, 403, missing},
      {"large, short token", notJson, TokenKind::short31, 403, expired},
      {"large, unreadable token", notJson, TokenKind::long40, 403, expired},
      {"even a large getGlobalToken", bigToken, TokenKind::none, 403, missing},
      {"small, no token: parsed", R"({"request":"echoAndModify","data":[)", TokenKind::none, 500, invalid},
      {"small getGlobalToken", R"({"request":"getGlobalToken"})", TokenKind::none, 200, R"({"useGlobalToken":true})"},
      {"large with a valid token: parsed", notJson, TokenKind::valid, 500, invalid},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const Response r = ask(http::verb::post, "/api", c.body, c.token);
    EXPECT_EQ(r.result_int(), c.status);
    EXPECT_EQ(r.body(), c.reply);
  }
}

TEST_F(Routing, IndexFromDiskWhenTheMemoryCopyIsBlank) {
  // White space only, and present when the server starts, so the copy in memory is blank and a
  // request for / looks on disk instead. The later write and the removal both show in the next
  // reply.
  folder_.add("index.html", " \n\t");
  startServer();
  folder_.add("index.html", "<p>from disk</p>");
  EXPECT_EQ(ask(http::verb::get, "/", "").body(), "<p>from disk</p>");
  std::filesystem::remove(folder_.path() / "index.html");
  const Response missing = ask(http::verb::get, "/", "");
  EXPECT_EQ(missing.result_int(), 404u);
  EXPECT_EQ(missing.body(), errorBody("404", "404 - File not found"));
}

TEST_F(Routing, HeaderNamesGoOutInLowerCase) {
  startServer();
  // Raw text, because looking up a field in a parsed response ignores case. Connection: close lets
  // the client read up to the end of the stream.
  const std::string wire =
      client().sendRawUntilClose("GET /main.js HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
  EXPECT_NE(wire.find("\r\ncontent-type: text/javascript;charset=utf-8\r\n"), std::string::npos) << wire;
  EXPECT_NE(wire.find("\r\naccess-control-allow-origin: http://127.0.0.1\r\n"), std::string::npos);
  EXPECT_NE(wire.find("\r\ncontent-length: 2\r\n"), std::string::npos);
  EXPECT_EQ(wire.find("Content-"), std::string::npos);
}

TEST_F(Routing, EveryReplyCarriesAFreshTokenWithTheGateOff) {
  setUseGlobalToken(false);
  startServer();
  const Response info = ask(http::verb::post, "/api", R"({"request":"getGlobalToken"})");
  EXPECT_EQ(info.body(), R"({"useGlobalToken":false})");
  const Response echo = ask(http::verb::post, "/api", requestBody("echoAndModify", R"(["q"])"));
  EXPECT_EQ(echo.result_int(), 200u);
  EXPECT_EQ(echo.body(), "'q' modified by back-end");
  EXPECT_EQ(headerNames(echo), jsonHeaders);
  EXPECT_EQ(echo["global-token"], info["global-token"]) << "one token per minute of the ring";
}

TEST_F(Routing, AFileNamedWsWinsOverTheChannel) {
  startServer();
  { WsClient page(server_->port()); }  // no file: the channel opens

  folder_.add("ws", "a file");
  // Built as an ordinary request with the upgrade headers added, so that the client can receive
  // the 200 of a file where a WebSocket client would fail its handshake.
  auto upgrade = makeRequest(http::verb::get, "/ws");
  upgrade.set(http::field::connection, "Upgrade");
  upgrade.set(http::field::upgrade, "websocket");
  upgrade.set(http::field::sec_websocket_version, "13");
  upgrade.set(http::field::sec_websocket_key, "dGhlIHNhbXBsZSBub25jZQ==");
  const Response r = client().send(upgrade);
  EXPECT_EQ(r.result_int(), 200u);
  EXPECT_EQ(r.body(), "a file");
}

TEST_F(Routing, RequestsThatCannotBeReadSafelyNeverReachRouting) {
  startServer();
  const std::string chunked = "POST /api HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\n";
  // 8388609 is one byte more than 8 MiB, and the chunk size 1c is hexadecimal for 28, the length
  // of the getGlobalToken body. Limits are tried from both sides: a chunk line with 4000
  // characters of extension passes and one with 5000 gets 400, a trailer of 60,000 passes and one
  // of 70,000 gets 431. The rows with 200 show that plain chunked bodies are put together and
  // answered, so the refusals are down to the framing.
  const struct {
    const char* what;
    std::string raw;
    unsigned status;
  } cases[] = {
      {"bad request line", "GET\r\n\r\n", 400},
      {"bad length", "POST /api HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: x\r\n\r\n", 400},
      {"over the limit", "POST /api HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 8388609\r\n\r\n", 413},
      {"POST without length", "POST /api HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", 411},
      // Framing that another parser could read differently.
      {"chunked, identity beside a length", "POST /api HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked, identity\r\nContent-Length: 3\r\n\r\n{}\n", 400},
      {"chunked beside a length", "POST /api HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\nContent-Length: 3\r\n\r\n0\r\n\r\n", 400},
      {"chunked twice", "POST /api HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked, chunked\r\n\r\n0\r\n\r\n", 400},
      {"a coding we do not implement", "POST /api HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: gzip, chunked\r\n\r\n0\r\n\r\n", 501},
      {"identity alone", "POST /api HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: identity\r\n\r\n", 501},
      {"chunked in its own header", "POST /api HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", 501},
      {"plain chunked is read", "POST /api HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\n1c\r\n{\"request\":\"getGlobalToken\"}\r\n0\r\n\r\n", 200},
      // Lines that would otherwise be buffered for as long as bytes come.
      {"a chunk line past its limit", chunked + "5;" + std::string(5000, 'a'), 400},
      {"a second chunk line past it", chunked + "1c\r\n{\"request\":\"getGlobalToken\"}\r\n1;" + std::string(5000, 'a'), 400},
      {"a chunk line within it", chunked + "1c;" + std::string(4000, 'a') + "\r\n{\"request\":\"getGlobalToken\"}\r\n0\r\n\r\n", 200},
      {"a trailer past its limit", chunked + "0\r\nx-trailer: " + std::string(70'000, 'a'), 431},
      {"a trailer within it", chunked + "1c\r\n{\"request\":\"getGlobalToken\"}\r\n0\r\nx-trailer: " + std::string(60'000, 'a') + "\r\n\r\n", 200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A new connection for each row, since a refused request can leave bytes behind that would be
    // taken for the next one.
    HttpClient fresh(server_->port());
    EXPECT_EQ(fresh.sendRaw(c.raw).result_int(), c.status);
  }
  // A body of exactly 8 MiB is read and routed. (Not JSON from its first
  // byte on: a reader that must scan it all first, under a sanitizer, could
  // outlast the client's wait.)
  const Response big = ask(http::verb::post, "/api", std::string(8 * 1024 * 1024, 'x'), TokenKind::valid);
  EXPECT_EQ(big.body(), errorBody("500", "request doesn't contain valid json"));
}

// A check that reads the first Origin or Host must never be shown a second
// one behind it: such a request is refused whole.
TEST_F(Routing, ARequestWithTwoOriginOrTwoHostHeadersIsRefused) {
  setUseGlobalToken(false);
  startServer();
  const std::string self = "127.0.0.1:" + std::to_string(server_->port());
  // Stops after the last header line, without the blank line, so that each row can add its Origin
  // lines and end the header itself. post leaves the Host lines to the rows as well.
  const std::string upgrade = "GET /ws HTTP/1.1\r\nHost: " + self +
                              "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Version: 13\r\n"
                              "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n";
  // 28 is the length of the body below; the two must change together, or the server would wait for
  // more bytes or read too few.
  const std::string post = "POST /api HTTP/1.1\r\nContent-Length: 28\r\n";
  const std::string body = R"({"request":"getGlobalToken"})";
  // Two equal Origins are refused like two different ones: the count decides, not the value. The
  // first row shows that the upgrade is accepted with a single Origin, so the 400s come from the
  // repetition.
  const struct {
    const char* what;
    std::string raw;
    unsigned status;
  } cases[] = {
      {"upgrade with its own Origin", upgrade + "Origin: http://" + self + "\r\n\r\n", 101},
      {"upgrade with a second Origin", upgrade + "Origin: http://" + self + "\r\nOrigin: http://evil.test\r\n\r\n", 400},
      {"upgrade with the same Origin twice", upgrade + "Origin: http://" + self + "\r\nOrigin: http://" + self + "\r\n\r\n", 400},
      {"POST with one Origin", post + "Host: " + self + "\r\nOrigin: http://" + self + "\r\n\r\n" + body, 200},
      {"POST with two Origins", post + "Host: " + self + "\r\nOrigin: http://a.test\r\nOrigin: http://" + self + "\r\n\r\n" + body, 400},
      {"POST with two Hosts", post + "Host: " + self + "\r\nHost: evil.test\r\n\r\n" + body, 400},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    HttpClient fresh(server_->port());
    EXPECT_EQ(fresh.sendRaw(c.raw).result_int(), c.status);
  }
}

TEST_F(Routing, WebSocketRefusalsNameNoLibraryVersion) {
  startServer();
  const std::string upgrade =
      "GET /ws HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n";
  // Two faulty handshakes, one without a key and one asking for version 12. The exact status is
  // left open; what counts is that both are refused and that the server header holds the plain
  // name.
  for (const std::string rest : {"Sec-WebSocket-Version: 13\r\n\r\n",  // no key
                                 "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 12\r\n\r\n"}) {
    SCOPED_TRACE(rest);
    HttpClient fresh(server_->port());
    const Response r = fresh.sendRaw(upgrade + rest);
    EXPECT_GE(r.result_int(), 400u);
    EXPECT_EQ(r[http::field::server], "tilvane");
  }
}

TEST_F(Routing, HostAllowlistWhileBoundToLoopback) {
  tilvaneSettings.allowedHosts = {"app.test"};
  startServer();
  const std::string refused = errorBody("403", "403 - Host not allowed");
  // Names are compared without regard to case, and the rows give port 8000 whatever port the
  // server got. localhost.evil.test shows that the whole name must match, not its beginning. A
  // Host that is absent or sent twice gets 400, even if both lines agree, while a single foreign
  // name gets 403.
  const struct {
    const char* hostLines;
    unsigned status;
  } cases[] = {
      {"Host: localhost:8000\r\n", 200},
      {"Host: 127.0.0.1:8000\r\n", 200},
      {"Host: [::1]:8000\r\n", 200},
      {"Host: LOCALHOST:8000\r\n", 200},
      {"Host: app.test:8000\r\n", 200},
      {"Host: evil.test:8000\r\n", 403},
      {"Host: localhost.evil.test:8000\r\n", 403},
      {"", 400},
      {"Host: localhost:8000\r\nHost: localhost:8000\r\n", 400},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.hostLines);
    const Response r = client().sendRaw(std::string("GET /main.js HTTP/1.1\r\n") + c.hostLines + "\r\n");
    EXPECT_EQ(r.result_int(), c.status);
    if (c.status == 200) EXPECT_EQ(r.body(), "js");
    if (c.status == 403) EXPECT_EQ(r.body(), refused);
    if (c.status != 200) EXPECT_EQ(headerNames(r), errorHeaders);
  }
}

TEST(HostAllowlist, DependsOnTheBindAddress) {
  const std::vector<std::string> none, list{"app.test"};
  const struct {
    std::string_view host, bindAddr;
    const std::vector<std::string>& allowed;
    bool pass;
  } cases[] = {
      {"evil.test", "0.0.0.0", none, true},
      {"evil.test", "0.0.0.0", list, false},
      {"APP.test", "0.0.0.0", list, true},
      {"localhost", "0.0.0.0", list, true},
      {"0.0.0.0", "0.0.0.0", list, false},
      {"evil.test", "192.168.1.5", none, true},
      {"192.168.1.5", "192.168.1.5", list, true},
      {"127.0.0.1", "localhost", none, true},
      {"myhost", "127.0.0.2", none, false},
      {"127.0.0.2", "127.0.0.2", none, true},
      {"", "localhost", none, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(hostCheck::hostAllowed(c.host, std::string(c.bindAddr), c.allowed), c.pass)
        << c.host << " bound to " << c.bindAddr;

  // Scheme, port and path are cut off, and the brackets of an IPv6 address stay. Text without a
  // scheme comes back as it is, such as the null that browsers send for an opaque origin.
  EXPECT_EQ(hostCheck::hostOfOrigin("http://[::1]:8000"), "[::1]");
  EXPECT_EQ(hostCheck::hostOfOrigin("https://a.test/x"), "a.test");
  EXPECT_EQ(hostCheck::hostOfOrigin("null"), "null");
}

TEST_F(Routing, WebSocketOriginMustNameTheHostAndPortOfTheRequest) {
  startServer();
  const std::string port = std::to_string(server_->port());
  const struct {
    std::string host;
    std::optional<std::string> origin;
    bool accepted;
  } cases[] = {
      {"127.0.0.1:" + port, std::nullopt, true},  // not a browser page
      {"127.0.0.1:" + port, "http://127.0.0.1:" + port, true},
      {"localhost:" + port, "http://LOCALHOST:" + port, true},
      {"[::1]:" + port, "http://[::1]:" + port, true},
      {"localhost", "http://localhost", true},
      {"localhost", "http://localhost:80", true},
      {"127.0.0.1:" + port, "http://localhost:" + port, false},
      {"127.0.0.1:" + port, "http://127.0.0.1:1234", false},
      {"localhost:" + port, "http://localhost", false},
      {"localhost", "https://localhost", false},
      {"127.0.0.1:" + port, "http://evil.test:" + port, false},
      {"127.0.0.1:" + port, "null", false},
      {"127.0.0.1:" + port, "http://127.0.0.1:" + port + "/x", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host + " / " + c.origin.value_or("(no Origin)"));
    try {
      // The constructor performs the handshake and throws when it is refused, so the next line is
      // reached only after success.
      WsClient page(server_->port(), {.host = c.host, .origin = c.origin});
      EXPECT_TRUE(c.accepted) << "handshake must be refused";
    } catch (const boost::system::system_error& e) {
      EXPECT_FALSE(c.accepted) << e.code().message();
      // upgrade_declined means that the server answered with something other than 101; a
      // connection that broke off would give another error and fail here.
      EXPECT_EQ(e.code(), websocket::error::upgrade_declined);
    }
  }
}

}  // namespace
}  // namespace tilvane::test
