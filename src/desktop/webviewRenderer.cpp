#include "desktop/webviewRenderer.hpp"

#include <algorithm>
#include <cstdio>
#include <exception>
#include <functional>
#include <initializer_list>
#include <string_view>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <utility>

#include "core/globals.hpp"
#include "core/json.hpp"
#include "core/logging.hpp"
#include "desktop/bind.hpp"
#include "desktop/dialogs.hpp"
#include "desktop/webview.hpp"
#include "tilvane/tilvane.hpp"

namespace tilvane::desktop {

namespace {

// Posts `fn` when there is a window. From any thread.
void postToWindow(webview::CallbackFunc fn) {
  WebviewRenderer* r = getInstance();
  std::lock_guard lock(r->mutex);
  if (r->webView) webview::dispatch(r->webView, std::move(fn));
}

// Posts a step that acts on the window as it is when the step runs: a stop
// may have let go of it in between.
template <typename Step>
void postWindowStep(Step step) {
  postToWindow([step = std::move(step)] {
    if (Webview w = currentWindow()) step(w);
  });
}

Webview ownedWindow() {
  WebviewRenderer* r = getInstance();
  std::lock_guard lock(r->mutex);
  return r->webView;
}

PendingReplies& pending() { return getInstance()->pending; }

void stopClosure() {
  // First, so that a call made from here on waits for the next page instead
  // of reaching a window on its way out.
  tilvaneVars->calls.pageGone(CallQueue::desktop);
  WebviewRenderer* r = getInstance();
  Webview w;
  {
    std::lock_guard lock(r->mutex);
    w = std::exchange(r->webView, nullptr);
  }
  if (!w) return;
  w->exit_requested = 1;
  webview::release(w);
  pending().cancelAll();
  r->answers.clear();
}

std::string requestNumber(const Json& requestId) {
  if (requestId.is_number_unsigned()) return std::to_string(requestId.get<std::uint64_t>());
  if (requestId.is_number_integer()) return std::to_string(requestId.get<std::int64_t>());
  return "0";
}


void evaluateBatch(ScriptBatch& batch) {
  std::vector<ScriptPiece> pieces;
  {
    ScriptQueue& queue = getInstance()->scripts;
    std::lock_guard lock(queue.mutex);
    if (queue.open.get() == &batch) queue.open.reset();
    pieces = std::move(batch.pieces);
  }
  const Webview w = currentWindow();
  if (!w) return;
  std::string joined;
  for (ScriptPiece& piece : pieces) {
    // A reply whose document is gone (reloaded, navigated away, its web
    // process lost): the one after it numbers its own requests anew.
    if (!piece.anyDocument && piece.generation != w->page_generation) continue;
    if (!piece.alone) {
      joined += piece.text;
      continue;
    }
    if (!joined.empty()) webview::evalScriptNoWait(w, std::exchange(joined, std::string()));
    webview::evalScriptNoWait(w, piece.text);
  }
  if (!joined.empty()) webview::evalScriptNoWait(w, joined);
}

// Hands `piece` to the page after everything posted before it. Nobody reads
// the result, so nothing waits for its evaluation to complete. Holding the
// renderer's lock, with a window.
void postPiece(WebviewRenderer& r, ScriptPiece piece) {
  ScriptQueue& queue = r.scripts;
  std::lock_guard lock(queue.mutex);
  // Joining keeps posting order only while nothing was posted after the drain.
  if (queue.open && webview::lastPosted(r.webView) == queue.postedAs) {
    auto& pieces = queue.open->pieces;
    if (!piece.alone && !pieces.empty() && !pieces.back().alone &&
        pieces.back().anyDocument == piece.anyDocument && pieces.back().generation == piece.generation)
      pieces.back().text += piece.text;
    else
      pieces.push_back(std::move(piece));
    return;
  }
  auto batch = std::make_shared<ScriptBatch>();
  batch->pieces.push_back(std::move(piece));
  queue.open = batch;
  queue.postedAs = webview::dispatch(r.webView, [batch] { evaluateBatch(*batch); });
}

std::string guarded(const std::string& script) { return "try{" + script + "}catch(e){}"; }

// Posts page calls about one request to the document of `generation`, in
// order and together, so that nothing posted meanwhile can come between them.
void postReply(std::initializer_list<std::string> scripts, guint generation) {
  WebviewRenderer* r = getInstance();
  std::lock_guard windowLock(r->mutex);
  if (!r->webView) return;
  std::string text;
  for (const std::string& script : scripts) text += guarded(script);
  postPiece(*r, ScriptPiece{false, generation, false, std::move(text)});
}

// GUI thread. The document that asked may have ended since: then its answer
// goes nowhere.
void settleAnswer(std::uint64_t id, const std::string& calls) {
  auto& answers = getInstance()->answers;
  const auto it = std::find_if(answers.rbegin(), answers.rend(), [id](const OwedAnswer& a) { return a.id == id; });
  if (it == answers.rend()) return;
  webview::MessageReply reply = std::move(it->reply);
  const guint generation = it->generation;
  answers.erase(std::next(it).base());
  const Webview w = currentWindow();
  if (w && w->page_generation == generation) webview::answerMessage(w, reply, calls);
}

// From any thread. Within the handling of its own message, with nothing
// posted earlier still waiting to run, the answer leaves at once, in the
// same loop pass; otherwise it queues behind what was posted before it (a
// call into the page that its handler made, a progress value), so that the
// page sees them first.
void answerRequest(std::uint64_t id, std::string calls) {
  if (g_main_context_is_owner(nullptr)) {
    const Webview w = currentWindow();
    if (w && g_async_queue_length(w->dispatch_queue) == 0) {
      settleAnswer(id, calls);
      return;
    }
  }
  postToWindow([id, calls = std::move(calls)] { settleAnswer(id, calls); });
}

// {"cancel": n} gives up the page's request n. A message that also names a
// request stays a request, as it always was.
bool isCancel(const Json& message) {
  return message.is_object() && message.contains("cancel") && !message.contains("request");
}

// Values the page reads as script: ASCII only, so that no character of the
// text can end the expression, and bytes that are not UTF-8 replaced.
std::string scriptValue(const Json& value) { return value.dump(-1, ' ', true, Json::error_handler_t::replace); }

// The failure's kind and message as the page reads them (JSON, ASCII only).
std::string errorDetail(ErrorKind kind, const std::string& message) {
  return scriptValue(Json{{"kind", errorKindName(kind)}, {"message", message}});
}
std::string errorDetail(const ReplyOutcome& outcome) { return errorDetail(outcome.kind, outcome.message); }

// After the window's own handlers, which count the documents: a reload, a
// navigation within the app or a lost web process ends the document that
// waits for the open requests. The widget outlives the window record, so the
// handler looks the window up instead of holding it.
void documentEnded(WebKitWebView* view) {
  const Webview w = currentWindow();
  if (!w || w->web_view != view) return;
  pending().cancelOthers(w->page_generation);
  std::erase_if(getInstance()->answers,
                [generation = w->page_generation](const OwedAnswer& a) { return a.generation != generation; });
}

void watchDocuments(Webview w) {
  g_signal_connect_after(w->web_view, "load-changed",
                         G_CALLBACK(+[](WebKitWebView* view, WebKitLoadEvent event, gpointer) {
                           if (event == WEBKIT_LOAD_COMMITTED) documentEnded(view);
                         }),
                         nullptr);
  g_signal_connect_after(
      w->web_view, "web-process-terminated",
      G_CALLBACK(+[](WebKitWebView* view, WebKitWebProcessTerminationReason, gpointer) { documentEnded(view); }),
      nullptr);
}

void alert(const std::string& text) {
  if (Webview w = currentWindow()) webview::info(w, "alert", text);
}

// Runs the loop check on the GUI thread every 200 ms while the loop runs. An
// exception from the check ends the loop and is thrown again by rethrow().
class LoopCheckTimer {
 public:
  explicit LoopCheckTimer(Webview w) : w_(w) {
    if (!tilvaneVars->loopCheck) return;
    source_ = g_timeout_source_new(200);
    g_source_set_callback(source_, &LoopCheckTimer::tick, this, nullptr);
    g_source_attach(source_, nullptr);
  }
  ~LoopCheckTimer() { stop(); }
  LoopCheckTimer(const LoopCheckTimer&) = delete;
  LoopCheckTimer& operator=(const LoopCheckTimer&) = delete;

  void stop() {
    if (!source_) return;
    g_source_destroy(source_);
    g_source_unref(source_);
    source_ = nullptr;
  }
  void rethrow() const {
    if (error_) std::rethrow_exception(error_);
  }

 private:
  static gboolean tick(gpointer data) {
    auto* self = static_cast<LoopCheckTimer*>(data);
    try {
      if (tilvaneVars->loopCheck) tilvaneVars->loopCheck();
      return G_SOURCE_CONTINUE;
    } catch (...) {
      self->error_ = std::current_exception();
      self->w_->exit_requested = 1;
      return G_SOURCE_REMOVE;
    }
  }

  Webview w_;
  GSource* source_ = nullptr;
  std::exception_ptr error_;
};

}  // namespace

// The window room's renderer, published when that room was created; the
// room, like the runtime record that owns it, lives until the process ends.
WebviewRenderer* getInstance() { return tilvaneVars->webviewRenderer.load(std::memory_order_acquire); }

Webview currentWindow() {
  Webview w = ownedWindow();
  return w && !w->destroyed ? w : nullptr;
}

void initModule() {
  bind::initModule();
}

bool uiAvailable() { return gtk_init_check(nullptr, nullptr); }

bool runDesktop(const std::string& url, const std::string& title, std::int64_t width,
                std::int64_t height, bool resizable, bool debug, bool /*run*/) {
  WebviewRenderer* r = getInstance();
  Webview w = ownedWindow();
  if (!w) {
    w = webview::newWebView(title, url, width, height, resizable, debug);
    if (!w) return false;
    watchDocuments(w);
    {
      std::lock_guard lock(r->mutex);
      r->webView = w;
    }
    // The window's page runs the calls made before it, once it has loaded,
    // before any later call.
    tilvaneVars->calls.pageReady(CallQueue::desktop);
  }
  bind::bindProc(w, "tilvane", "alert", alert);
  bind::bindProc(w, "tilvane", "call", [](const std::string& message) {
    computeMessageWebview(message);
  });
  return true;
}

void runWebview() {
  if (Webview w = ownedWindow()) {
    LoopCheckTimer check(w);
    webview::run(w);
    check.stop();
    // A closed window's page can take no answer, and the stop closure may
    // never run: nothing must be left to answer while the process exits.
    // (A stop closure that did run has let go of the record already.)
    if (const Webview still = ownedWindow(); still && still->destroyed) getInstance()->answers.clear();
    TILVANE_LOG(Debug, "stopping ...");
    postToWindow(stopClosure);
    check.rethrow();
    return;
  }
  TILVANE_LOG(Debug, "stopping ...");
}

void waitForThreads() {}

namespace {

// `text` between two `quote`s, each byte that is not printable ASCII written
// as `hexEscape` and two hexadecimal digits, and each of `escaped` after a
// backslash: every byte stays one character of the string.
std::string quotedBytes(const std::string& text, char quote, const char* hexEscape, std::string_view escaped) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size() + 2);
  out += quote;
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 32 || byte >= 127) {
      out += hexEscape;
      out += hex[byte >> 4];
      out += hex[byte & 0xF];
    } else if (escaped.find(c) != std::string_view::npos) {
      out += '\\';
      out += c;
    } else {
      out += c;
    }
  }
  out += quote;
  return out;
}

}  // namespace

std::string encodeReply(const std::string& reply) { return quotedBytes(reply, '\'', "\\x", "\"'\\"); }

std::string applyCall(const std::string& requestNumber, const std::string& reply) {
  return "[0," + requestNumber + "," + quotedBytes(reply, '"', "\\u00", "\"\\") + "]";
}

std::string rejectDetailCall(const std::string& requestNumber, const std::string& detail) {
  return "[1," + requestNumber + "," + detail + "]";
}

std::string rejectCall(const std::string& requestNumber) { return "[2," + requestNumber + "]"; }

std::string applyResponseScript(const std::string& requestNumber, const std::string& reply) {
  return "window.ui.applyResponse(" + requestNumber + "," + encodeReply(reply) + ");";
}

std::string rejectResponseScript(const std::string& requestNumber) {
  return "window.ui.rejectResponse(" + requestNumber + ");";
}

std::string progressResponseScript(const std::string& requestNumber, const Json& value) {
  return "window.ui.progressResponse&&window.ui.progressResponse(" + requestNumber + "," +
         scriptValue(value) + ");";
}

std::string rejectDetailScript(const std::string& requestNumber, ErrorKind kind, const std::string& message) {
  return "window.ui.rejectDetail&&window.ui.rejectDetail(" + requestNumber + "," + errorDetail(kind, message) +
         ");";
}

namespace {

// The reply to the request `number` of the document `generation`, answered
// through `answer` when the page message carries one, else as scripts.
Reply replyTo(const std::string& name, const std::string& number, guint generation,
              webview::MessageReply answer) {
  // The id is taken before the reply exists, so that its outcome can always
  // find and remove its entry.
  const std::uint64_t id = pending().add(generation, number);
  // Messages carry their answer; without one (no page message) the reply
  // becomes scripts, as it did before messages could be answered.
  const bool answers = static_cast<bool>(answer);
  if (answers) getInstance()->answers.push_back({id, generation, std::move(answer)});
  // Both run on the settling or reporting thread: answerRequest and
  // postReply only post to the GUI thread, or answer on it.
  Reply reply = detail::newReply(name,
              {[number, generation, id, answers](ReplyOutcome outcome) {
                 pending().remove(id);
                 if (!outcome.resolved) TILVANE_LOG(Error, logPreview(outcome.message));
                 if (answers) {
                   answerRequest(id, outcome.resolved
                                         ? "[" + applyCall(number, outcome.text) + "]"
                                         : "[" + rejectDetailCall(number, errorDetail(outcome)) + "," +
                                               rejectCall(number) + "]");
                 } else if (outcome.resolved) {
                   postReply({applyResponseScript(number, outcome.text)}, generation);
                 } else {
                   postReply({rejectDetailScript(number, outcome.kind, outcome.message),
                              rejectResponseScript(number)},
                             generation);
                 }
               },
               [number, generation](const Json& value) {
                 postReply({progressResponseScript(number, value)}, generation);
               }});
  pending().set(id, detail::canceller(reply));
  return reply;
}

// The request number of a message that the JSON reader refused (a string cut
// inside a surrogate pair, nesting past the limit): the top-level member
// "requestId" found by scanning the text, which needs neither. Nothing when
// the text is no object or has no such member.
std::optional<std::string> requestNumberIn(std::string_view text) {
  std::optional<std::string> found;
  std::size_t depth = 0;
  bool key = false;  // the next string at depth 1 is a member's name
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '"') {
      const std::size_t start = i + 1;
      for (++i; i < text.size() && text[i] != '"'; ++i)
        if (text[i] == '\\') ++i;
      if (depth != 1 || !std::exchange(key, false) || text.substr(start, i - start) != "requestId") continue;
      std::size_t v = text.find_first_not_of(" \t\r\n", i + 1);
      if (v == std::string_view::npos || text[v] != ':') return std::nullopt;
      v = text.find_first_not_of(" \t\r\n", v + 1);
      const std::size_t e = v == std::string_view::npos ? v : text.find_first_of(",} \t\r\n", v);
      const std::string value(text.substr(v == std::string_view::npos ? text.size() : v, e - v));
      const Json number = Json::accept(value) ? Json::parse(value) : Json();
      found = requestNumber(number);
    } else if (c == '{' || c == '[') {
      if (depth == 0 && c != '{') return std::nullopt;
      key = ++depth == 1;
    } else if (c == '}' || c == ']') {
      --depth;
    } else if (c == ',' && depth == 1) {
      key = true;
    }
  }
  return found;
}

}  // namespace

void computeMessageWebview(const std::string& message) {
  // The document asking now; a handler that waits (a dialog) may outlive it.
  const Webview w = currentWindow();
  // Taken first: whatever becomes of the message, its page gets one answer.
  webview::MessageReply answer = w ? webview::takeMessageReply(w) : webview::MessageReply();
  TILVANE_LOG(Info, logPreview(message));
  if (message.empty()) {
    tilvaneSettings.run = false;
    return;
  }
  const guint generation = w ? w->page_generation : 0;
  Json request;
  try {
    request = parseJson(message);
  } catch (const Json::parse_error& e) {
    // A request the page numbered is answered even when it cannot be read.
    const auto number = requestNumberIn(message);
    if (!number) throw;
    replyTo("", *number, generation, std::move(answer))
        .reject(ErrorKind::internal, "the request cannot be read: " + logPreview(e.what()));
    return;
  }
  if (isCancel(request)) {
    if (const auto& id = request.at("cancel"); id.is_number_integer())
      pending().cancel(generation, requestNumber(id));
    return;
  }
  const std::string number = requestNumber(request.at("requestId"));
  const auto name = request.find("request");
  dispatchJsonRequest(request,
                      replyTo(name != request.end() && name->is_string() ? name->get<std::string>() : std::string(),
                              number, generation, std::move(answer)));
}

void evalJs(const std::string& evalJsCode) {
  postWindowStep([evalJsCode](Webview w) { webview::evalScriptNoWait(w, evalJsCode); });
}

void callFrontendJsEscapedWebview(const std::string& functionName, const std::string& argsString) {
  WebviewRenderer* r = getInstance();
  std::lock_guard lock(r->mutex);
  if (!r->webView) return;
  std::string script = frontendCallScript(functionName, argsString);
  TILVANE_LOG(Info, logPreview(script));
  // Arguments that are JSON values cannot reach outside their call.
  const bool plain = Json::accept("[" + argsString + "]");
  postPiece(*r, ScriptPiece{true, 0, !plain, plain ? guarded(script) : std::move(script)});
}

}  // namespace tilvane::desktop

namespace tilvane {

using desktop::currentWindow;
using desktop::postWindowStep;

std::string selectFolderDialog(const std::string& title) {
  Webview w = currentWindow();
  if (!w) return {};
  return webview::dialogOpen(w, title.empty() ? "Select Folder" : title, webview::FlagDirectory, "");
}

std::string selectFileDialog(const std::string& title) {
  Webview w = currentWindow();
  if (!w) return {};
  return webview::dialogOpen(w, title.empty() ? "Select File" : title, 0, "");
}

void setIcon(const std::string& icon) {
  postWindowStep([icon](Webview w) { webview::setIcon(w, icon); });
}

void stopDesktop() {
  TILVANE_LOG(Debug, "stopping ...");
  desktop::postToWindow(desktop::stopClosure);
}

void setBorderless(bool decorated) {
  if (Webview w = currentWindow()) webview::setDecorated(w, decorated);
}

void setFullscreen(bool fullScreen) {
  postWindowStep([fullScreen](Webview w) { webview::setFullscreen(w, fullScreen); });
}

void setColor(std::uint8_t r, std::uint8_t g, std::uint8_t b, std::uint8_t alpha) {
  postWindowStep([=](Webview w) { webview::setBackgroundColor(w, r, g, b, alpha); });
}

void setMaxSize(std::int64_t width, std::int64_t height) {
  postWindowStep([=](Webview w) { webview::setMaxSize(w, width, height); });
}

void setMinSize(std::int64_t width, std::int64_t height) {
  postWindowStep([=](Webview w) { webview::setMinSize(w, width, height); });
}

void focus(std::int64_t, std::int64_t) {
  postWindowStep([](Webview w) { webview::present(w); });
}

}  // namespace tilvane
