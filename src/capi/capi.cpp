// The C functions: copy the arguments in, call the C++ operation, copy the
// result out. Bodies run through `guarded` (boundary.hpp).
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>

#include "capi/boundary.hpp"
#include "capi/cHandler.hpp"
#include "tilvane/tilvane.h"
#include "tilvane/tilvane.hpp"

using tilvane::capi::guarded;
using tilvane::capi::guardedVoid;
using tilvane::capi::text;

namespace {

// Returned strings live here until this thread's next call.
thread_local std::string returned;

// The pointer handed out is the buffer of this thread's `returned`, so a C caller that needs the
// text beyond the next keep on the same thread, or beyond the thread's end, copies it first. A
// handler that dispatches another request on this thread does not disturb the outer reply, which
// is stored only after that handler has finished.
const char* keep(std::string reply) {
  returned = std::move(reply);
  return returned.c_str();
}

// Settles through `settle` and frees the handle, whatever settle does.
template <class Settle>
void settleAndFree(const char* function, tilvane_reply* reply, Settle settle) {
  // A null handle is only logged, as there is no reply to settle and nothing to free.
  if (!reply) {
    tilvane::logMessage(5, std::string(function) + ": no reply handle given");
    return;
  }
  // Ownership is taken before settling, and `owned` outlives the guarded call, so the handle is
  // deleted on return even when `settle` throws. The C caller must treat its pointer as gone after
  // resolve, reject or release: each of them ends here, and a second one would use freed memory.
  std::unique_ptr<tilvane_reply> owned(reply);
  guardedVoid(function, [&] { settle(owned->reply); });
}

}  // namespace

extern "C" {

// The public start already makes the mode choice (with its fallback to server
// mode when no window can be shown), so it is called as it is.
void tilvane_start(const char* indexHtmlFile, int port, const char* bindAddr, const char* title,
                   int width, int height, int resizable, int debug, int run) {
  // `__func__` is read out here, as an argument, so it names the C function; inside the lambda it
  // would give the name of the lambda's call operator.
  guardedVoid(__func__, [&] {
    // C has its flags as ints here, and any nonzero value, 2 or -1 as well as 1, counts as true.
    tilvane::start(text(indexHtmlFile), port, text(bindAddr), text(title), width, height,
                   resizable != 0, debug != 0, run != 0);
  });
}

void tilvane_startDesktop(const char* indexHtmlFile, const char* title, int width, int height,
                          int resizable, int debug, int run) {
  guardedVoid(__func__, [&] {
    tilvane::startDesktop(text(indexHtmlFile), text(title), width, height, resizable != 0,
                          debug != 0, run != 0);
  });
}

void tilvane_startHttpServer(const char* indexHtmlFile, int port, const char* bindAddr, int run) {
  guardedVoid(__func__, [&] {
    tilvane::startHttpServer(text(indexHtmlFile), port, text(bindAddr), run != 0);
  });
}

void tilvane_run(void) { guardedVoid(__func__, [] { tilvane::run(); }); }
void tilvane_stop(void) { guardedVoid(__func__, [] { tilvane::stop(); }); }
void tilvane_stopHttpServer(void) { guardedVoid(__func__, [] { tilvane::stopHttpServer(); }); }
int tilvane_serverPort(void) {
  return guarded(__func__, [] { return static_cast<int>(tilvane::serverPort()); }, 0);
}

void tilvane_callJs(const char* functionName, const char* argsString) {
  guardedVoid(__func__, [&] { tilvane::callJs(text(functionName), text(argsString)); });
}

void tilvane_setCustomJsEval(tilvane_js_eval_func hook) {
  guardedVoid(__func__, [&] { tilvane::setCustomJsEval(hook); });
}

const char* tilvane_dispatchRequest(const char* request, const char* value) {
  // keep runs inside the guarded body, so storing the reply is covered as well as the dispatch.
  // The empty text at the end is a literal with static storage, so that pointer stays valid for
  // the whole process.
  return guarded(
      __func__, [&] { return keep(tilvane::dispatchRequest(text(request), text(value))); }, "");
}

const char* tilvane_dispatchCommandLineArg(const char* escapedArgv) {
  return guarded(
      __func__, [&] { return keep(tilvane::dispatchCommandLineArg(text(escapedArgv))); }, "");
}

void tilvane_readAndParseJsonCmdFile(const char* filename) {
  guardedVoid(__func__, [&] { tilvane::readAndParseJsonCmdFile(text(filename)); });
}

void tilvane_enableStorage(const char* storageFile) {
  guardedVoid(__func__, [&] { tilvane::enableStorage(text(storageFile)); });
}

const char* tilvane_getStoredVal(const char* key) {
  return guarded(__func__, [&] { return keep(tilvane::getStoredVal(text(key))); }, "");
}

int tilvane_setStoredVal(const char* key, const char* value) {
  return guarded(
      __func__,
      [&] {
        tilvane::setStoredVal(text(key), text(value));
        return 0;
      },
      -1);
}

int tilvane_removeStoredVal(const char* key) {
  return guarded(
      __func__,
      [&] {
        tilvane::removeStoredVal(text(key));
        return 0;
      },
      -1);
}

void tilvane_add_argc_argv_rstr(const char* request, tilvane_argc_argv_rstr_callback callback,
                                tilvane_free_func freeFunc, const char* jsSignature) {
  guardedVoid(__func__, [&] {
    std::string name = text(request);
    // A null callback would end the process at the first request.
    if (!callback)
      throw std::invalid_argument("no callback given for '" + name + "', nothing registered");
    tilvane::JsonHandler handler = tilvane::capi::cHandler(name, callback, freeFunc);
    tilvane::add(name, std::move(handler), text(jsSignature));
  });
}

void tilvane_add_deferred(const char* request, tilvane_deferred_callback callback, void* userData,
                          const char* jsSignature) {
  guardedVoid(__func__, [&] {
    std::string name = text(request);
    if (!callback)
      throw std::invalid_argument("no callback given for '" + name + "', nothing registered");
    tilvane::add(name, tilvane::capi::cDeferredHandler(name, callback, userData), text(jsSignature));
  });
}


// The underscore in `text_` keeps the parameter from hiding the function `text`, which the lambda
// calls on it.
void tilvane_reply_resolve(tilvane_reply* reply, const char* text_) {
  settleAndFree(__func__, reply, [&](const tilvane::Reply& r) { r.resolve(text(text_)); });
}

void tilvane_reply_reject(tilvane_reply* reply, int kind, const char* message) {
  settleAndFree(__func__, reply, [&](const tilvane::Reply& r) { r.reject(tilvane::detail::errorKindOfCCode(kind), text(message)); });
}

// Settling does nothing here, so the call just deletes this handle and the Reply held in it,
// without a result or an error.
void tilvane_reply_release(tilvane_reply* reply) {
  settleAndFree(__func__, reply, [](const tilvane::Reply&) {});
}

// Unlike the settling calls, this one leaves the handle with the caller, so it can be repeated
// before the reply is settled. Malformed JSON makes the parse throw before progress is called, so
// nothing is reported for it; with a null handle the text is not even parsed.
void tilvane_reply_progress(tilvane_reply* reply, const char* json) {
  guardedVoid(__func__, [&] {
    if (reply) reply->reply.progress(tilvane::Json::parse(text(json)));
  });
}

int tilvane_reply_cancelled(const tilvane_reply* reply) {
  // The condition groups as (reply && cancelled), so a null handle answers 0 and is not read.
  return guarded(__func__, [&] { return reply && reply->reply.cancelled() ? 1 : 0; }, 0);
}

void tilvane_reply_on_cancel(tilvane_reply* reply, tilvane_cancel_func callback, void* userData) {
  guardedVoid(__func__, [&] {
    if (!reply) return;
    if (!callback) {
      // An empty function has to be passed on as such: a lambda wrapped around a null callback
      // would count as a set one and call through null on cancellation.
      reply->reply.onCancel(nullptr);
      return;
    }
    // Both values are captured by copy, since the parameters are gone when this function returns.
    // The handle is not captured, so the hook does not depend on it still existing, but `userData`
    // must stay valid until the hook can no longer run.
    reply->reply.onCancel([callback, userData] { callback(userData); });
  });
}

void tilvane_stopDesktop(void) { guardedVoid(__func__, [] { tilvane::stopDesktop(); }); }

void setBorderless(bool decorated) {
  guardedVoid(__func__, [&] { tilvane::setBorderless(decorated); });
}

// The C function and the C++ one share a name, so the `tilvane::` prefix is essential: without it
// the lambda would find this very function and recurse without end. The same holds for the setters
// around it.
void setFullscreen(bool fullScreen) {
  guardedVoid(__func__, [&] { tilvane::setFullscreen(fullScreen); });
}

void setColor(uint8_t r, uint8_t g, uint8_t b, uint8_t alpha) {
  guardedVoid(__func__, [&] { tilvane::setColor(r, g, b, alpha); });
}

void setMaxSize(int width, int height) {
  guardedVoid(__func__, [&] { tilvane::setMaxSize(width, height); });
}

void setMinSize(int width, int height) {
  guardedVoid(__func__, [&] { tilvane::setMinSize(width, height); });
}

void focus(void) {
  // The C form takes no arguments, so both parameters of the C++ function get 0.
  guardedVoid(__func__, [] { tilvane::focus(0, 0); });
}

}  // extern "C"
