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
}

namespace tilvane::webview {

// Whether `uri` shows the app that was opened on `appUri`: the same data URL
// (its fragment aside); for a file URL, any file in the folder of the app's
// file or below it; otherwise the same scheme, host and port.
bool isOwnPage(const std::string& appUri, const std::string& uri);

// Hands a URI to the desktop (the user's browser, mail program ...).
using ExternalOpener = std::function<void(GtkWindow* parent, const std::string& uri)>;

// Replaces how URIs are handed to the desktop; nullptr restores
// gtk_show_uri_on_window. Tests use it so that no browser starts.
void setExternalOpener(ExternalOpener opener);

// A navigation or new window the window refuses: web and mail URIs go to the
// desktop, anything else is only logged.
void refuseNavigation(Webview w, const std::string& uri);

}  // namespace tilvane::webview
