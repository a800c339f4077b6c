// Pages shown from files come from the app's own scheme: module scripts load
// there, the folder's files are served with their types, and no file outside
// the folder is served at all.
#include <filesystem>

#include "desktop/navigation.hpp"
#include "rendererFixture.hpp"
#include "testSupport.hpp"

namespace tilvane::test {
namespace {

namespace fs = std::filesystem;

// The relative import makes the page load tilvane.mjs from wherever it was served itself. Success
// and failure both end in window.answer, so a test can poll until it is no longer undefined and
// then see the reason for a failure in the compared text.
const char* const modulePage = R"(<!DOCTYPE html><html><head><meta charset="utf-8"></head><body>
<script type="module">
  import { request } from './tilvane.mjs';
  request('echoAndModify', 'module').then((t) => { window.answer = t; },
                                          (e) => { window.answer = 'failed: ' + e.message; });
</script></body></html>)";

// A page folder beside a file that must stay out of reach, and two links
// from inside the folder to it.
struct AppFolder {
  // Both links leave the folder: link.txt names the secret directly, and up names the scratch
  // directory that holds app. So up/secret.txt leads outside, while up/app/index.html goes out and
  // comes back in.
  AppFolder() {
    fs::create_directories(app / "sub");
    fs::copy_file(fixturePath("tilvane.js"), app / "tilvane.js");
    fs::copy_file(fixturePath("tilvane.mjs"), app / "tilvane.mjs");
    writeAll(app / "index.html", modulePage);
    writeAll(app / "sub" / "style.css", "p{color:red}");
    writeAll(app / "data.json", R"({"a":1})");
    writeAll(scratch.path() / "secret.txt", "the secret");
    fs::create_symlink(scratch.path() / "secret.txt", app / "link.txt");
    fs::create_directory_symlink(scratch.path(), app / "up");
  }
  // Must stay declared before app, whose initializer calls scratch.path(). Members are initialized
  // in declaration order, and both are ready when the constructor body starts writing files.
  ScratchDir scratch;
  fs::path app = scratch.path() / "app";
};

TEST(AppScheme, NamesOnlyFilesInsideThePageFolder) {
  AppFolder folder;
  const std::string root = folder.app.string() + "/";
  // The expected files are canonical paths, because the lookup answers with links resolved.
  // Comparing with the plain folder path would fail wherever the temporary directory is itself
  // reached through a link.
  const std::string inside = fs::canonical(folder.app).string();
  struct Case {
    std::string path;
    std::string file;  // "" when refused
  };
  // What counts is where the path finally lands: /up/app/index.html passes through a link out of
  // the folder, yet resolves inside it and is served. Escapes are decoded, so %73tyle.css finds
  // style.css, but dot segments are refused even when harmless, as in /./index.html, and also when
  // written as %2E%2E or joined by %2F. Directories, missing files, an encoded NUL and a malformed
  // escape give the empty string as well.
  for (const Case& c : {Case{"/index.html", inside + "/index.html"},
                        Case{"/sub/style.css", inside + "/sub/style.css"},
                        Case{"//sub///style.css", inside + "/sub/style.css"},
                        Case{"/sub/%73tyle.css", inside + "/sub/style.css"},
                        Case{"/../secret.txt", ""},
                        Case{"/sub/../../secret.txt", ""},
                        Case{"/sub%2F..%2F..%2Fsecret.txt", ""},
                        Case{"/%2E%2E/secret.txt", ""},
                        Case{"/./index.html", ""},
                        Case{"/link.txt", ""},
                        Case{"/up/secret.txt", ""},
                        Case{"/up/app/index.html", inside + "/index.html"},
                        Case{"/sub", ""},
                        Case{"/", ""},
                        Case{"/missing.html", ""},
                        Case{"/index.html%00.png", ""},
                        Case{"/bad%zzescape", ""}}) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(webview::appFileFor(root, c.path), c.file);
  }
}

TEST(AppScheme, FileUrlsMoveToTheSchemeAndOtherUrlsStay) {
  AppFolder folder;
  const std::string dir = folder.app.string();
  writeAll(folder.app / "my page.html", "x");
  struct Case {
    std::string url;
    std::string uri;
    std::string folder;
  };
  // Query and fragment survive the move, and a space comes out as %20 whether it was given raw or
  // already escaped, so my%20page.html does not turn into my%2520page.html. A file URL that names
  // a host, even localhost, is left as it is.
  for (const Case& c : {Case{"file://" + dir + "/index.html", "tilvane-app://app/index.html", dir + "/"},
                        Case{"file://" + dir + "/index.html?x=1#top", "tilvane-app://app/index.html?x=1#top", dir + "/"},
                        Case{"file://" + dir + "/my page.html", "tilvane-app://app/my%20page.html", dir + "/"},
                        Case{"file://" + dir + "/my%20page.html", "tilvane-app://app/my%20page.html", dir + "/"},
                        Case{"file://localhost" + dir + "/index.html", "file://localhost" + dir + "/index.html", ""},
                        Case{"data:text/html,<p>x</p>", "data:text/html,<p>x</p>", ""},
                        Case{"http://127.0.0.1:8080/", "http://127.0.0.1:8080/", ""}}) {
    SCOPED_TRACE(c.url);
    // Starts with a marker so that the cases expecting an empty folder prove that appUriFor clears
    // the output, not merely that it left it alone.
    std::string served = "unchanged";
    EXPECT_EQ(webview::appUriFor(c.url, served), c.uri);
    EXPECT_EQ(served, c.folder);
  }
}

TEST(AppScheme, ContentTypesFollowTheExtension) {
  // The paths are made up, as the type comes from the name alone. x.JS shows that case does not
  // matter, and a name without an extension falls back to application/octet-stream. Browsers
  // refuse module scripts without a JavaScript type, so the .mjs entry matters to the window tests
  // below.
  for (const auto& [path, type] : std::vector<std::pair<std::string, std::string>>{
           {"/a/tilvane.mjs", "text/javascript"}, {"/a/x.JS", "text/javascript"}, {"/a/i.html", "text/html"},
           {"/a/s.css", "text/css"}, {"/a/d.json", "application/json"}, {"/a/p.svg", "image/svg+xml"},
           {"/a/m.wasm", "application/wasm"}, {"/a/noextension", "application/octet-stream"}}) {
    EXPECT_EQ(webview::appContentType(path), type) << path;
  }
}

class AppSchemeWindow : public ::testing::Test {
 protected:
  void SetUp() override {
    // Registered before the window opens, because the page sends its request as soon as its module
    // runs.
    add("echoAndModify", OneStringHandler([](const std::string& value) {
          return "'" + value + "' modified by back-end";
        }));
    startDesktop((folder.app / "index.html").string(), "module page", 640, 480, true, false, false);
    ASSERT_NE(rendererWindow(), nullptr);
    view = rendererWindow()->web_view;
  }
  void TearDown() override {
    // TearDown runs before the fixture's members are destroyed, so the page folder still exists
    // until the window has been stopped.
    stopDesktop();
    EXPECT_TRUE(waitForRelease());
  }

  // "status type body" of a fetch from the page.
  std::string fetched(const std::string& path) {
    // Clearing window.got first keeps an earlier answer from being taken for this one. The path
    // goes through Json so that it arrives as a quoted script literal, and the closing 0 gives the
    // evaluation a plain value while the fetch is still running.
    pageValue(view, "window.got = undefined; fetch(" + Json(path).dump() +
                        ").then(async (r) => { window.got = r.status + ' ' + r.headers.get('content-type') +"
                        " ' ' + await r.text(); }, (e) => { window.got = 'error ' + e; }); 0");
    std::string got;
    EXPECT_TRUE(waitUntil([&] {
      got = pageValue(view, "String(window.got)");
      return got != "undefined";
    }));
    return got;
  }

  AppFolder folder;
  WebKitWebView* view = nullptr;
};

TEST_F(AppSchemeWindow, AModulePageImportsTheClientAndIsAnswered) {
  EXPECT_TRUE(waitUntil([&] { return pageValue(view, "String(window.answer)") != "undefined"; }));
  EXPECT_EQ(pageValue(view, "String(window.answer)"), "'module' modified by back-end");
  EXPECT_EQ(std::string(webkit_web_view_get_uri(view)), "tilvane-app://app/index.html");
  // What a page kept in a file page it keeps here: an origin of its own, not an opaque one.
  EXPECT_EQ(pageValue(view, "location.origin + ' ' + isSecureContext"), "tilvane-app://app true");
  // Storage access throws in an opaque origin. The catch returns the error as text, so a failure
  // shows its cause in place of "v".
  EXPECT_EQ(pageValue(view, "(() => { try { localStorage.setItem('k', 'v'); return localStorage.getItem('k'); }"
                            " catch (e) { return String(e); } })()"),
            "v");
}

TEST_F(AppSchemeWindow, ThePageFetchesItsFolderAndNothingElse) {
  // The view's first, empty document is complete as well.
  ASSERT_TRUE(waitUntil([&] { return pageValue(view, "location.protocol + ' ' + document.readyState") == "tilvane-app: complete"; }));
  struct Case {
    std::string path;
    std::string got;
  };
  // The page's URL parser removes plain dot segments before the request is made, so
  // /sub/../data.json arrives as /data.json and is served. It leaves %2F alone, so that path
  // reaches the lookup with its escapes and gets a 404.
  for (const Case& c : {Case{"sub/style.css", "200 text/css p{color:red}"},
                        Case{"data.json", R"(200 application/json {"a":1})"},
                        Case{"/sub/../data.json", R"(200 application/json {"a":1})"},
                        Case{"missing.js", "404 text/plain not found"},
                        Case{"link.txt", "404 text/plain not found"},
                        Case{"up/secret.txt", "404 text/plain not found"},
                        Case{"sub%2F..%2F..%2Fsecret.txt", "404 text/plain not found"},
                        // Another host is another origin: refused, and CORS hides even that.
                        Case{"tilvane-app://elsewhere/data.json", "error TypeError: Load failed"}}) {
    SCOPED_TRACE(c.path);
    // A new capture for each case keeps the warnings of earlier requests out of this count.
    LogCapture log;
    EXPECT_EQ(fetched(c.path), c.got);
    std::size_t warnings = 0;
    for (const auto& line : log.lines()) warnings += line.find(", which names no file of its folder") != std::string::npos;
    // The request to the other host counts here too: the page sees only a TypeError, but the
    // refusal is still logged once.
    EXPECT_EQ(warnings, c.got.starts_with("200") ? 0u : 1u) << "one warning names each refused request";
  }
  // Only the status and type are compared, since the body is the whole client module.
  EXPECT_TRUE(fetched("tilvane.mjs").starts_with("200 text/javascript "));
}

}  // namespace
}  // namespace tilvane::test
