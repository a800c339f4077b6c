// The desktop renderer: owns the one window, binds tilvane.call and
// tilvane.alert, answers the page's requests and runs the GUI loop. The
// facade-facing half of it is declared in desktop.hpp.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "desktop/desktop.hpp"
#include "desktop/webview.hpp"
#include "tilvane/tilvane.hpp"

namespace tilvane::desktop {

// A page message whose request has not answered it yet.
struct OwedAnswer {
  std::uint64_t id;  // the request's entry among the pending replies
  guint generation;  // the document that sent it
  webview::MessageReply reply;
};

struct WebviewRenderer {
  // Written on the GUI thread only (runDesktop, the stop closure); other
  // threads read it under `mutex` to post, so that the window cannot be let
  // go of between their test and their post.
  Webview webView = nullptr;
  std::mutex mutex;
  // GUI thread only, like the replies they hold. Few at a time: most are
  // answered within their own message.
  std::vector<OwedAnswer> answers;
};

WebviewRenderer* getInstance();

// The window, or nullptr when there is none or GTK has destroyed it. GUI thread.
Webview currentWindow();

// Handles one request text from the page (GUI thread): a request, or
// {"cancel": n} for one still open. Errors of parsing and a missing
// "requestId" pass to the caller; dispatch errors become a rejection.
void computeMessageWebview(const std::string& message);

// Has the window evaluate `evalJsCode` later, on the GUI thread. From any thread.
void evalJs(const std::string& evalJsCode);

// The reply as a single-quoted JavaScript string literal, byte by byte.
std::string encodeReply(const std::string& reply);
std::string applyResponseScript(const std::string& requestNumber, const std::string& reply);
std::string rejectResponseScript(const std::string& requestNumber);
// The calls beside those two, each a no-op for a page that lacks the function:
// a progress value, and the failure's kind and message before the rejection.
std::string progressResponseScript(const std::string& requestNumber, const Json& value);
std::string rejectDetailScript(const std::string& requestNumber, ErrorKind kind, const std::string& message);

// The same calls as a message's answer, in the form the window's listener
// reads (webview.cpp, creationScript): a JSON array of [0, id, text] for
// applyResponse, [1, id, detail] for rejectDetail and [2, id] for
// rejectResponse; the answer is an array of these. `id` is the request
// number as the scripts write it; each byte of `text` reaches the page as one
// character, as in the scripts' literals; `detail` is JSON text.
std::string applyCall(const std::string& requestNumber, const std::string& reply);
std::string rejectDetailCall(const std::string& requestNumber, const std::string& detail);
std::string rejectCall(const std::string& requestNumber);

}  // namespace tilvane::desktop
