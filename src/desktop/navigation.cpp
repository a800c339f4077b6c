#include "desktop/navigation.hpp"

#include <cctype>
#include <mutex>
#include <string_view>

#include "core/logging.hpp"
#include "desktop/glibPtr.hpp"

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
    TILVANE_LOG(Warn, "cannot open " + uri + " in the browser: " + (error ? error->message : "unknown error"));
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

}  // namespace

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
    TILVANE_LOG(Warn, "the window stays on the app's page: refused to show " + uri);
    return;
  }
  TILVANE_LOG(Info, "the window stays on the app's page: opening " + uri + " in the browser");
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

extern "C" GtkWidget* webview_create_cb(WebKitWebView*, WebKitNavigationAction* action, gpointer data) {
  refuseNavigation(static_cast<Webview>(data),
                   text(webkit_uri_request_get_uri(webkit_navigation_action_get_request(action))));
  return nullptr;
}
