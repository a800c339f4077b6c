// The desktop renderer: owns the one window, binds tilvane.call and
// tilvane.alert, answers the page's requests and runs the GUI loop. The
// facade-facing half of it is declared in desktop.hpp.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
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

// Requests whose handlers have not answered yet, so that a stop can tell
// them nobody waits any more and the page can give one up. Settled from any
// thread.
class PendingReplies {
 public:
  // `generation` and `number` say which document asked and under which of
  // its request numbers.
  std::uint64_t add(guint generation, std::string number) {
    std::lock_guard lock(mutex_);
    entries_.emplace(++last_, Entry{generation, std::move(number), nullptr});
    return last_;
  }
  // Only while the entry is there: a reply settled at once has removed it.
  void set(std::uint64_t id, std::function<void()> cancel) {
    std::lock_guard lock(mutex_);
    if (const auto it = entries_.find(id); it != entries_.end()) it->second.cancel = std::move(cancel);
  }
  void remove(std::uint64_t id) {
    std::lock_guard lock(mutex_);
    entries_.erase(id);
  }
  // The open requests of that document under that number (a page may reuse
  // one); settled or unknown ones are not there, so nothing happens.
  void cancel(guint generation, const std::string& number) {
    std::vector<std::function<void()>> taken;
    {
      std::lock_guard lock(mutex_);
      for (const auto& [id, entry] : entries_)
        if (entry.generation == generation && entry.number == number && entry.cancel)
          taken.push_back(entry.cancel);
    }
    run(taken);
  }
  // Those of every document but `generation`: nobody waits for them any more.
  void cancelOthers(guint generation) {
    std::vector<std::function<void()>> taken;
    {
      std::lock_guard lock(mutex_);
      for (auto it = entries_.begin(); it != entries_.end();) {
        if (it->second.generation == generation) {
          ++it;
          continue;
        }
        if (it->second.cancel) taken.push_back(std::move(it->second.cancel));
        it = entries_.erase(it);
      }
    }
    run(taken);
  }
  void cancelAll() {
    std::vector<std::function<void()>> taken;
    {
      std::lock_guard lock(mutex_);
      for (auto& [id, entry] : entries_)
        if (entry.cancel) taken.push_back(std::move(entry.cancel));
      entries_.clear();
    }
    run(taken);
  }

 private:
  struct Entry {
    guint generation;
    std::string number;
    std::function<void()> cancel;
  };
  // Outside the lock: a cancel callback may settle its reply at once.
  static void run(const std::vector<std::function<void()>>& cancellers) {
    for (const auto& cancel : cancellers) cancel();
  }

  std::mutex mutex_;
  std::uint64_t last_ = 0;
  std::unordered_map<std::uint64_t, Entry> entries_;
};
// Scripts for the page posted while their drain waits in the queue join it:
// a burst of calls or replies costs one evaluation instead of one each, and
// nothing else posted meanwhile can come between them. Each piece is guarded,
// so that one failing page function cannot stop the rest; a call whose
// arguments are not plain JSON is evaluated on its own, as it could break the
// syntax of the others.
struct ScriptPiece {
  bool anyDocument;  // a call into whatever page is shown; else a reply
  guint generation;  // for a reply: the document that asked
  bool alone;
  std::string text;
};
struct ScriptBatch {
  std::vector<ScriptPiece> pieces;
};
struct ScriptQueue {
  std::mutex mutex;
  std::shared_ptr<ScriptBatch> open;  // the batch whose drain has not run yet
  std::int64_t postedAs = 0;          // that drain's post number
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
  // Settled from any thread; the renderer lives as long as the process, so
  // a worker settling a reply while the process exits still finds them.
  PendingReplies pending;
  ScriptQueue scripts;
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
