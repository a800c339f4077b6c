#include "desktop/navigation.hpp"

#include <sys/stat.h>

#include <cctype>
#include <climits>
#include <cstdlib>
#include <mutex>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "core/logging.hpp"
#include "desktop/glibPtr.hpp"
#include "tilvane/tilvane.hpp"

namespace tilvane::webview {

namespace {

struct UriDeleter {
  void operator()(GUri* u) const noexcept { g_uri_unref(u); }
};
using UriPtr = std::unique_ptr<GUri, UriDeleter>;

// Relaxed: file URLs are built from paths as given, spaces and all. The path
// comes back decoded and without dot segments, as WebKit reports it.
UriPtr parse(const std::string& uri) {
  // Null when the text cannot be parsed; callers have to test for it.
  return UriPtr(g_uri_parse(uri.c_str(), G_URI_FLAGS_PARSE_RELAXED, nullptr));
}

std::string lower(std::string_view text) {
  std::string out(text);
  // The cast matters because tolower is undefined for negative char values, which bytes above 127
  // can be.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Cuts from the first '#' and then trailing white space, so "data:text/html,hi #top" gives
// "data:text/html,hi".
std::string withoutFragment(const std::string& uri) {
  std::string out = uri.substr(0, uri.find('#'));
  while (!out.empty() && std::isspace(static_cast<unsigned char>(out.back()))) out.pop_back();
  return out;
}

std::string text(const char* s) { return s ? s : ""; }

int portOf(GUri* u) {
  const int port = g_uri_get_port(u);
  if (port != -1) return port;
  const std::string scheme = g_uri_get_scheme(u);
  return scheme == "https" ? 443 : scheme == "http" ? 80 : -1;
}

// Keeps the closing slash: "/opt/app/index.html" gives "/opt/app/", which is no prefix of
// "/opt/app2/x.html".
std::string folderOf(const std::string& path) { return path.substr(0, path.rfind('/') + 1); }

std::string schemeOf(const std::string& uri) {
  const auto colon = uri.find(':');
  return colon == std::string::npos ? std::string() : lower(std::string_view(uri).substr(0, colon));
}

// Guards externalOpener, which is copied under the lock and called outside it.
std::mutex openerMutex;
ExternalOpener externalOpener;

// What the window knows about the navigations of its top frame before it
// decides on their responses: WebKit names neither the frame that started a
// navigation nor its referrer there. GUI thread only.
struct TopNavigations {
  // The Referer of each app-scheme request not decided on yet, by URI.
  std::unordered_map<std::string, std::string> referers;
  // App pages asked for again by a reload or through the history.
  std::unordered_set<std::string> revisited;
  // What the window itself loads in the top frame now.
  std::string libraryLoad;
};

// Few are ever undecided at once; a page cannot make these grow without bound.
constexpr std::size_t maxRemembered = 64;

constexpr const char* navigationsKey = "tilvane-top-navigations";

TopNavigations& topNavigations(WebKitWebView* view) {
  auto* state = static_cast<TopNavigations*>(g_object_get_data(G_OBJECT(view), navigationsKey));
  if (!state) {
    state = new TopNavigations;
    g_object_set_data_full(G_OBJECT(view), navigationsKey, state,
                           [](gpointer p) { delete static_cast<TopNavigations*>(p); });
  }
  return *state;
}

template <typename Set, typename Value>
void remember(Set& set, Value value) {
  if (set.size() >= maxRemembered) set.clear();
  set.insert(std::move(value));
}

bool isAboutBlank(const std::string& uri) {
  const std::string bare = lower(uri.substr(0, uri.find_first_of("?#")));
  return bare == "about:blank";
}

// Whether the window itself started this load of its top frame (and forgets it).
bool startedByLibrary(WebKitWebView* view, const std::string& uri) {
  TopNavigations& top = topNavigations(view);
  if (top.libraryLoad.empty() || withoutFragment(top.libraryLoad) != withoutFragment(uri)) return false;
  top.libraryLoad.clear();
  return true;
}

// An app page in the top frame that another origin asked for: a frame's
// top.location, for one, which may have chosen the address to make the page
// act for it. WebKit sends no referrer from the app's own pages (their scheme
// is not HTTP's), so the referrer of a page of another origin is what tells:
// one that sends none cannot be told from the app.
bool askedForByAnotherOrigin(Webview w, WebKitWebView* view, const std::string& uri) {
  if (startedByLibrary(view, uri)) return false;
  TopNavigations& top = topNavigations(view);
  if (top.revisited.erase(uri)) return false;
  const auto it = top.referers.find(uri);
  if (it == top.referers.end()) return false;
  const std::string referer = std::move(it->second);
  top.referers.erase(it);
  return !referer.empty() && !isOwnPage(w->app_uri, referer);
}

void showUri(GtkWindow* parent, const std::string& uri) {
  GError* error = nullptr;
  if (!gtk_show_uri_on_window(parent, uri.c_str(), GDK_CURRENT_TIME, &error)) {
    const GErrorPtr owned(error);
    TILVANE_LOG(Warn, "cannot open " + logPreview(uri) + " in the browser: " +
                          (error ? logPreview(error->message) : "unknown error"));
  }
}

gboolean decideNavigation(Webview w, WebKitWebView* view, WebKitNavigationPolicyDecision* decision,
                          WebKitPolicyDecisionType type) {
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(decision);
  const std::string uri = text(webkit_uri_request_get_uri(webkit_navigation_action_get_request(action)));
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    webkit_policy_decision_ignore(WEBKIT_POLICY_DECISION(decision));
    refuseNavigation(w, uri);
    return TRUE;
  }
  const WebKitNavigationType how = webkit_navigation_action_get_navigation_type(action);
  if ((how == WEBKIT_NAVIGATION_TYPE_RELOAD || how == WEBKIT_NAVIGATION_TYPE_BACK_FORWARD) &&
      isOwnPage(w->app_uri, uri))
    remember(topNavigations(view).revisited, uri);
  // An empty document replaces the app's page without a response to decide
  // on, and WebKit does not say which frame it is for: refused in every frame
  // (a frame without an address keeps its first, empty document).
  if (isAboutBlank(uri) && !startedByLibrary(view, uri)) {
    webkit_policy_decision_ignore(WEBKIT_POLICY_DECISION(decision));
    refuseNavigation(w, uri);
    return TRUE;
  }
  // Frames may show what they like: they never reach native code. Whether a
  // navigation is the top frame's is known only once its response arrives
  // (below), so schemes that load in the view wait for that.
  const std::string scheme = schemeOf(uri);
  if (isOwnPage(w->app_uri, uri) || scheme == "http" || scheme == "https" || scheme == "file" ||
      scheme == "data" || scheme == "about" || scheme == "blob")
    return FALSE;
  webkit_policy_decision_ignore(WEBKIT_POLICY_DECISION(decision));
  refuseNavigation(w, uri);
  return TRUE;
}

gboolean decideResponse(Webview w, WebKitWebView* view, WebKitResponsePolicyDecision* decision) {
  if (!webkit_response_policy_decision_is_main_frame_main_resource(decision)) return FALSE;
  const std::string uri =
      text(webkit_uri_request_get_uri(webkit_response_policy_decision_get_request(decision)));
  if (isOwnPage(w->app_uri, uri)) {
    // Only the app scheme's handler sees the referrer.
    if (!askedForByAnotherOrigin(w, view, uri)) return FALSE;
    TILVANE_LOG(Warn, "the window stays on the app's page: refused to show " + logPreview(uri) +
                          ", which a page of another origin asked for");
    webkit_policy_decision_ignore(WEBKIT_POLICY_DECISION(decision));
    return TRUE;
  }
  if (startedByLibrary(view, uri) || (schemeOf(uri) == "about" && !isAboutBlank(uri))) return FALSE;
  webkit_policy_decision_ignore(WEBKIT_POLICY_DECISION(decision));
  refuseNavigation(w, uri);
  return TRUE;
}

// Names the folder stored on the web view itself, so that views sharing the one scheme handler can
// serve different folders.
constexpr const char* folderKey = "tilvane-app-folder";

// stat follows symbolic links, so a link to a file counts as one; a folder does not.
bool isRegularFile(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Resolves symbolic links and dot segments; empty when the path does not exist or cannot be
// resolved.
std::string realPath(const std::string& path) {
  char resolved[PATH_MAX];
  return ::realpath(path.c_str(), resolved) ? std::string(resolved) : std::string();
}

std::string unescaped(const std::string& text) {
  const GCharPtr out(g_uri_unescape_string(text.c_str(), nullptr));
  return out ? out.get() : std::string();
}

// Registered on the default context, which every window of the process uses,
// once: WebKit keeps one handler per scheme and context.
void registerAppScheme() {
  static std::once_flag once;
  std::call_once(once, [] {
    WebKitWebContext* context = webkit_web_context_get_default();
    webkit_web_context_register_uri_scheme(context, appScheme, webview_app_scheme_request_cb, nullptr, nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
    // Module scripts and fetch() need an origin that may share its resources
    // with itself, and APIs for secure contexts should work as in a file page.
    webkit_security_manager_register_uri_scheme_as_secure(security, appScheme);
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, appScheme);
  });
}

// The caller keeps its reference to `body`; the stream and the response made here are released at
// the end.
void respond(WebKitURISchemeRequest* request, GBytes* body, const std::string& type, guint status) {
  GInputStream* stream = g_memory_input_stream_new_from_bytes(body);
  WebKitURISchemeResponse* response =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(body)));
  webkit_uri_scheme_response_set_content_type(response, type.c_str());
  // The type above steers WebKit; fetch() callers read the header.
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", type.c_str());
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
  if (status != 200) webkit_uri_scheme_response_set_status(response, status, "Not Found");
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
}

void notFound(WebKitURISchemeRequest* request, const std::string& uri) {
  TILVANE_LOG(Warn, "the app's page asked for " + logPreview(uri) + ", which names no file of its folder");
  static constexpr char text[] = "not found";
  GBytes* body = g_bytes_new_static(text, sizeof text - 1);
  respond(request, body, "text/plain", 404);
  g_bytes_unref(body);
}

}  // namespace

const char* const appScheme = "tilvane-app";

const char* const frameGuardWorld = "tilvane-frames";
const char* const frameGuardHandler = "tilvaneFrameRefused";
// ancestorOrigins lists every frame above this one, up to the top; stopping
// the load at the document's start leaves it empty before any of its scripts.
const char* const frameGuardScript =
    "(function(){if(window===top||location.protocol!=='tilvane-app:')return;"
    "var a=location.ancestorOrigins;for(var i=0;i<a.length;++i)if(a[i]!==location.origin){"
    "window.stop();window.webkit.messageHandlers.tilvaneFrameRefused.postMessage(String(location.href));return;}})();";

void expectLoad(WebKitWebView* view, const std::string& uri) { topNavigations(view).libraryLoad = uri; }

std::string appUriFor(const std::string& url, std::string& folder) {
  folder.clear();
  if (!url.starts_with("file://")) return url;
  const std::string rest = url.substr(7);
  if (!rest.starts_with('/')) return url;  // a host name, or a relative path: not a file we can serve
  const auto lastSlash = rest.rfind('/');
  // The search starts at the last slash so that a '#' or '?' in a folder's name stays part of the
  // path: "/a#b/index.html#top" splits into "/a#b/index.html" and "#top".
  const auto sep = rest.find_first_of("?#", lastSlash == std::string::npos ? 0 : lastSlash);
  std::string path = rest.substr(0, sep);
  const std::string suffix = sep == std::string::npos ? std::string() : rest.substr(sep);
  // The facade passes the path as it is; a caller may pass a proper URL.
  if (!isRegularFile(path) && isRegularFile(unescaped(path))) path = unescaped(path);
  const auto slash = path.rfind('/');
  if (slash == std::string::npos) return url;
  folder = path.substr(0, slash + 1);
  // The name is escaped because a '#', '?' or '%' in it would otherwise change how the new address
  // is read; "a b.html" becomes "a%20b.html".
  const GCharPtr name(g_uri_escape_string(path.c_str() + slash + 1, nullptr, FALSE));
  return std::string(appScheme) + "://app/" + name.get() + suffix;
}

void serveAppFolder(WebKitWebView* view, const std::string& folder) {
  registerAppScheme();
  // The view owns this copy and frees it when the folder is replaced or the view goes away.
  g_object_set_data_full(G_OBJECT(view), folderKey, g_strdup(folder.c_str()), g_free);
}

// Maps a request path to a regular file inside `folder`, or "" when there is none. The path is
// decoded before it is split, so an encoded slash or dot is judged like a plain one. With
// "/opt/app/" and "/js//a%20b.js", the empty segment is dropped and "/opt/app/js/a b.js" is looked
// up.
std::string appFileFor(const std::string& folder, const std::string& path) {
  const GCharPtr decoded(g_uri_unescape_string(path.c_str(), nullptr));
  if (!decoded) return {};  // a bad escape or an encoded NUL
  std::string relative;
  for (std::string_view rest = decoded.get(); !rest.empty();) {
    const auto slash = rest.find('/');
    const std::string_view segment = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    if (segment.empty()) continue;
    if (segment == "." || segment == "..") return {};
    relative += '/';
    relative += segment;
  }
  const std::string root = realPath(folder);
  // A path without segments, such as "/", is not mapped to an index page.
  if (root.empty() || relative.empty()) return {};
  const std::string file = realPath(root + relative);
  // The slash keeps a root of "/opt/app" from matching "/opt/app2/x.js"; a root of "/" already
  // ends in one. Because the file's links are resolved first, a link that leads out of the folder
  // fails this test, as does a missing file, whose path is empty.
  const std::string inside = root == "/" ? root : root + "/";
  if (!file.starts_with(inside) || !isRegularFile(file)) return {};
  return file;
}

std::string appContentType(const std::string& path) {
  static const std::pair<const char*, const char*> types[] = {
      {".html", "text/html"},        {".htm", "text/html"},       {".js", "text/javascript"},
      {".mjs", "text/javascript"},   {".css", "text/css"},        {".json", "application/json"},
      {".map", "application/json"},  {".svg", "image/svg+xml"},   {".png", "image/png"},
      {".jpg", "image/jpeg"},        {".jpeg", "image/jpeg"},     {".gif", "image/gif"},
      {".webp", "image/webp"},       {".ico", "image/x-icon"},    {".wasm", "application/wasm"},
      {".txt", "text/plain"},        {".woff", "font/woff"},      {".woff2", "font/woff2"},
      {".ttf", "font/ttf"},          {".xml", "application/xml"}};
  // A dot in a folder's name does no harm: "/a.b/readme" gives ".b/readme", which matches no entry
  // and ends as application/octet-stream.
  const auto dot = path.rfind('.');
  const std::string extension = dot == std::string::npos ? std::string() : lower(path.substr(dot));
  for (const auto& [ext, type] : types)
    if (extension == ext) return type;
  return "application/octet-stream";
}

// Schemes have to match first. After that a data URL is compared as a whole, a file URL by host
// and folder, and anything else by host and port, so on a web server every path counts as the
// app's own.
bool isOwnPage(const std::string& appUri, const std::string& uri) {
  const std::string scheme = schemeOf(appUri);
  if (scheme != schemeOf(uri)) return false;
  if (scheme == "data") return withoutFragment(appUri) == withoutFragment(uri);
  const UriPtr app = parse(appUri);
  const UriPtr page = parse(uri);
  // Without both parsed forms only an equal text, fragment aside, counts as the same page.
  if (!app || !page) return withoutFragment(appUri) == withoutFragment(uri);
  if (lower(text(g_uri_get_host(app.get()))) != lower(text(g_uri_get_host(page.get())))) return false;
  if (scheme == "file") {
    const std::string folder = folderOf(g_uri_get_path(app.get()));
    // Pages in subfolders count as well: from "/opt/app/index.html", "/opt/app/help/a.html" is the
    // app's own and "/opt/b.html" is not. This relies on parse having removed dot segments.
    return std::string_view(g_uri_get_path(page.get())).starts_with(folder);
  }
  return portOf(app.get()) == portOf(page.get());
}

// An empty opener brings back the default, showUri.
void setExternalOpener(ExternalOpener opener) {
  std::lock_guard lock(openerMutex);
  externalOpener = std::move(opener);
}

void refuseNavigation(Webview w, const std::string& uri) {
  const std::string scheme = schemeOf(uri);
  if (scheme != "http" && scheme != "https" && scheme != "mailto") {
    TILVANE_LOG(Warn, "the window stays on the app's page: refused to show " + logPreview(uri));
    return;
  }
  if (w->launched_for == w->user_actions) {
    TILVANE_LOG(Warn, "the window stays on the app's page: not opening " + logPreview(uri) +
                          " in the browser, as no user action asked for it since the last one");
    return;
  }
  w->launched_for = w->user_actions;
  TILVANE_LOG(Info, "the window stays on the app's page: opening " + logPreview(uri) + " in the browser");
  ExternalOpener opener;
  {
    std::lock_guard lock(openerMutex);
    opener = externalOpener;
  }
  if (opener)
    opener(w->window, uri);
  else
    showUri(w->window, uri);
}

}  // namespace tilvane::webview

using namespace tilvane::webview;

extern "C" gboolean webview_decide_policy_cb(WebKitWebView* view, WebKitPolicyDecision* decision,
                                             WebKitPolicyDecisionType type, gpointer data) {
  auto w = static_cast<Webview>(data);
  switch (type) {
    case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION:
    case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION:
      return decideNavigation(w, view, WEBKIT_NAVIGATION_POLICY_DECISION(decision), type);
    case WEBKIT_POLICY_DECISION_TYPE_RESPONSE:
      return decideResponse(w, view, WEBKIT_RESPONSE_POLICY_DECISION(decision));
  }
  return FALSE;
}

extern "C" void webview_app_scheme_request_cb(WebKitURISchemeRequest* request, gpointer) {
  const std::string uri = text(webkit_uri_scheme_request_get_uri(request));
  WebKitWebView* view = webkit_uri_scheme_request_get_web_view(request);
  if (view) {
    SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(request);
    const char* referer = headers ? soup_message_headers_get_one(headers, "Referer") : nullptr;
    auto& referers = topNavigations(view).referers;
    if (referers.size() >= maxRemembered) referers.clear();
    referers.insert_or_assign(uri, referer ? referer : "");
  }
  const char* folder = view ? static_cast<const char*>(g_object_get_data(G_OBJECT(view), folderKey)) : nullptr;
  const UriPtr parsed = parse(uri);
  const std::string file = folder && parsed && text(g_uri_get_host(parsed.get())) == "app"
                               ? appFileFor(folder, text(webkit_uri_scheme_request_get_path(request)))
                               : std::string();
  gchar* content = nullptr;
  gsize length = 0;
  if (file.empty() || !g_file_get_contents(file.c_str(), &content, &length, nullptr)) {
    notFound(request, uri);
    return;
  }
  GBytes* body = g_bytes_new_take(content, length);
  respond(request, body, appContentType(file), 200);
  g_bytes_unref(body);
}

extern "C" void webview_frame_refused_cb(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer) {
  const GCharPtr uri(jsc_value_to_string(webkit_javascript_result_get_js_value(result)));
  TILVANE_LOG(Warn, "the window refused to show " + tilvane::logPreview(uri.get()) +
                        " in a frame: the app's pages show only in frames whose every ancestor is the app's own");
}

// Returning null tells WebKit that no new view is made; the address goes the way of any refused
// navigation.
extern "C" GtkWidget* webview_create_cb(WebKitWebView*, WebKitNavigationAction* action, gpointer data) {
  refuseNavigation(static_cast<Webview>(data),
                   text(webkit_uri_request_get_uri(webkit_navigation_action_get_request(action))));
  return nullptr;
}
