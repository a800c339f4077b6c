// Which documents count as the app's own page, and what the window does with
// navigations that would leave it: the window shows the app and nothing else;
// the rest of the web opens in the user's browser.
#pragma once

#include <functional>
#include <string>

#include "desktop/window.hpp"

extern "C" {

// "decide-policy" of the web view.
gboolean webview_decide_policy_cb(WebKitWebView* web_view, WebKitPolicyDecision* decision,
                                  WebKitPolicyDecisionType type, gpointer w);
// "create" of the web view (window.open): the window opens no second view.
GtkWidget* webview_create_cb(WebKitWebView* web_view, WebKitNavigationAction* action, gpointer w);
// Answers a request for a file of the app's page folder.
void webview_app_scheme_request_cb(WebKitURISchemeRequest* request, gpointer unused);
// An app page that the frame guard stopped (see frameGuard).
void webview_frame_refused_cb(WebKitUserContentManager* manager, WebKitJavascriptResult* result, gpointer w);
}

namespace tilvane::webview {

// Pages shown from files come from this scheme, not from file:// URLs, where
// WebKit loads no module script (`import ... from './tilvane.mjs'`).
extern const char* const appScheme;

// The URI under which the window shows `url`: a file URL becomes
// "tilvane-app://app/<name>" (query and fragment kept) and `folder` is set to
// the page's folder, whose files alone that scheme serves; any other URL is
// returned as it is and `folder` left empty.
std::string appUriFor(const std::string& url, std::string& folder);

// Lets `view` load the files of `folder` under the app scheme; registers the
// scheme with WebKit on first use.
void serveAppFolder(WebKitWebView* view, const std::string& folder);

// The file of `folder` that the percent-encoded `path` of an app-scheme URI
// names, or "" when it names none: dot segments, and names that resolve
// (symbolic links followed) outside the folder, are refused.
std::string appFileFor(const std::string& folder, const std::string& path);

// The content type the app scheme sends for `path`, by its extension.
std::string appContentType(const std::string& path);

// Whether `uri` shows the app that was opened on `appUri`: the same data URL
// (its fragment aside); for a file URL, any file in the folder of the app's
// file or below it; otherwise the same scheme, host and port.
bool isOwnPage(const std::string& appUri, const std::string& uri);

// The script world and message handler of the frame guard: a script in every
// frame that stops an app page shown in a frame unless every ancestor frame
// is the app's own, so that no other origin can choose the address of an app
// page that reaches the bridge through its parent.
extern const char* const frameGuardWorld;
extern const char* const frameGuardHandler;
extern const char* const frameGuardScript;

// The window itself loads `uri` in its top frame now (the app's page, an
// error page): that navigation is the library's own.
void expectLoad(WebKitWebView* view, const std::string& uri);

// Hands a URI to the desktop (the user's browser, mail program ...).
using ExternalOpener = std::function<void(GtkWindow* parent, const std::string& uri)>;

// Replaces how URIs are handed to the desktop; nullptr restores
// gtk_show_uri_on_window. Tests use it so that no browser starts.
void setExternalOpener(ExternalOpener opener);

// A navigation or new window the window refuses: web and mail URIs go to the
// desktop, one per user action in the page, anything else is only logged.
void refuseNavigation(Webview w, const std::string& uri);

}  // namespace tilvane::webview
