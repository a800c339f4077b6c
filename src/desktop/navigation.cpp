#include "desktop/navigation.hpp"

#include <sys/stat.h>

#include <cctype>
#include <climits>
#include <cstdlib>
#include <mutex>
#include <string_view>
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
  return UriPtr(g_uri_parse(uri.c_str(), G_URI_FLAGS_PARSE_RELAXED, nullptr));
}

std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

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

std::string folderOf(const std::string& path) { return path.substr(0, path.rfind('/') + 1); }

std::string schemeOf(const std::string& uri) {
  const auto colon = uri.find(':');
  return colon == std::string::npos ? std::string() : lower(std::string_view(uri).substr(0, colon));
}

std::mutex openerMutex;
ExternalOpener externalOpener;

void showUri(GtkWindow* parent, const std::string& uri) {
  GError* error = nullptr;
  if (!gtk_show_uri_on_window(parent, uri.c_str(), GDK_CURRENT_TIME, &error)) {
    const GErrorPtr owned(error);
    TILVANE_LOG(Warn, "cannot open " + logPreview(uri) + " in the browser: " +
                          (error ? logPreview(error->message) : "unknown error"));
  }
}

gboolean decideNavigation(Webview w, WebKitNavigationPolicyDecision* decision,
                          WebKitPolicyDecisionType type) {
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(decision);
  const std::string uri = text(webkit_uri_request_get_uri(webkit_navigation_action_get_request(action)));
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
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

gboolean decideResponse(Webview w, WebKitResponsePolicyDecision* decision) {
  if (!webkit_response_policy_decision_is_main_frame_main_resource(decision)) return FALSE;
  const std::string uri =
      text(webkit_uri_request_get_uri(webkit_response_policy_decision_get_request(decision)));
  if (isOwnPage(w->app_uri, uri) || schemeOf(uri) == "about") return FALSE;
  webkit_policy_decision_ignore(WEBKIT_POLICY_DECISION(decision));
  refuseNavigation(w, uri);
  return TRUE;
}

constexpr const char* folderKey = "tilvane-app-folder";

bool isRegularFile(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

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

std::string appUriFor(const std::string& url, std::string& folder) {
  folder.clear();
  if (!url.starts_with("file://")) return url;
  const std::string rest = url.substr(7);
  if (!rest.starts_with('/')) return url;  // a host name, or a relative path: not a file we can serve
  const auto lastSlash = rest.rfind('/');
  const auto sep = rest.find_first_of("?#", lastSlash == std::string::npos ? 0 : lastSlash);
  std::string path = rest.substr(0, sep);
  const std::string suffix = sep == std::string::npos ? std::string() : rest.substr(sep);
  // The facade passes the path as it is; a caller may pass a proper URL.
  if (!isRegularFile(path) && isRegularFile(unescaped(path))) path = unescaped(path);
  const auto slash = path.rfind('/');
  if (slash == std::string::npos) return url;
  folder = path.substr(0, slash + 1);
  const GCharPtr name(g_uri_escape_string(path.c_str() + slash + 1, nullptr, FALSE));
  return std::string(appScheme) + "://app/" + name.get() + suffix;
}

void serveAppFolder(WebKitWebView* view, const std::string& folder) {
  registerAppScheme();
  g_object_set_data_full(G_OBJECT(view), folderKey, g_strdup(folder.c_str()), g_free);
}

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
  if (root.empty() || relative.empty()) return {};
  const std::string file = realPath(root + relative);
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
  const auto dot = path.rfind('.');
  const std::string extension = dot == std::string::npos ? std::string() : lower(path.substr(dot));
  for (const auto& [ext, type] : types)
    if (extension == ext) return type;
  return "application/octet-stream";
}

bool isOwnPage(const std::string& appUri, const std::string& uri) {
  const std::string scheme = schemeOf(appUri);
  if (scheme != schemeOf(uri)) return false;
  if (scheme == "data") return withoutFragment(appUri) == withoutFragment(uri);
  const UriPtr app = parse(appUri);
  const UriPtr page = parse(uri);
  if (!app || !page) return withoutFragment(appUri) == withoutFragment(uri);
  if (lower(text(g_uri_get_host(app.get()))) != lower(text(g_uri_get_host(page.get())))) return false;
  if (scheme == "file") {
    const std::string folder = folderOf(g_uri_get_path(app.get()));
    return std::string_view(g_uri_get_path(page.get())).starts_with(folder);
  }
  return portOf(app.get()) == portOf(page.get());
}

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

extern "C" gboolean webview_decide_policy_cb(WebKitWebView*, WebKitPolicyDecision* decision,
                                             WebKitPolicyDecisionType type, gpointer data) {
  auto w = static_cast<Webview>(data);
  switch (type) {
    case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION:
    case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION:
      return decideNavigation(w, WEBKIT_NAVIGATION_POLICY_DECISION(decision), type);
    case WEBKIT_POLICY_DECISION_TYPE_RESPONSE:
      return decideResponse(w, WEBKIT_RESPONSE_POLICY_DECISION(decision));
  }
  return FALSE;
}

extern "C" void webview_app_scheme_request_cb(WebKitURISchemeRequest* request, gpointer) {
  const std::string uri = text(webkit_uri_scheme_request_get_uri(request));
  WebKitWebView* view = webkit_uri_scheme_request_get_web_view(request);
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

extern "C" GtkWidget* webview_create_cb(WebKitWebView*, WebKitNavigationAction* action, gpointer data) {
  refuseNavigation(static_cast<Webview>(data),
                   text(webkit_uri_request_get_uri(webkit_navigation_action_get_request(action))));
  return nullptr;
}
