/** \file
 * tilvane: the C interface. Valid C99 and C++.
 *
 * Conventions for every function:
 * - Strings passed in are NUL-terminated UTF-8 and are copied before the call
 *   does anything else; the caller keeps ownership. NULL counts as "".
 * - Strings returned are owned by the library and stay valid on the calling
 *   thread until that thread's next call into this interface. Never NULL.
 * - Flags of type int: zero is false, anything else true.
 * - An error raised behind a function is logged at ERROR level with its
 *   message; the function then returns "" (string results), -1 (int results)
 *   or nothing, and tilvane_lastError() gives the message until the thread's
 *   next call. A C host is never ended by an exception.
 * - Function pointers must stay valid for as long as the library may call them.
 *
 * The library initialises itself when it is loaded; no set-up call is needed.
 */
#ifndef TILVANE_TILVANE_H
#define TILVANE_TILVANE_H

#include <stdbool.h>
#include <stdint.h>

/* Everything declared here is exported from libtilvane.so, which hides all
 * else. */
#if defined(__GNUC__)
#pragma GCC visibility push(default)
#endif

#ifdef __cplusplus
extern "C" {
#endif

/** A C request handler. argv[0] is the request name, argv[1..argc-1] the
 * elements of the request's "data" array as text (a string element without
 * its quotes, anything else as compact JSON); argv[argc] is NULL. argv and its
 * strings are valid during the call only. The returned string is copied; the
 * library then passes it to the free function unless it is an empty string
 * (NULL is passed too, so a handler may return a static "" and keep it). */
typedef char* (*tilvane_argc_argv_rstr_callback)(int argc, char** argv);
/** Releases a reply of a C request handler (free(), or one of the caller's). */
typedef void (*tilvane_free_func)(void* value);
/** Receives the complete script text of every call into the page. */
typedef void (*tilvane_js_eval_func)(const char* script);

/* Start-up, modes, stopping. The start functions block while the loop runs
 * when `run` is non-zero. */
/** Shows the page: a window, or server mode where /.dockerenv exists or no
 * display is available. Relative paths are resolved against the program's
 * folder. With `run` non-zero it returns when the loop ends. */
void tilvane_start(const char* indexHtmlFile, int port, const char* bindAddr, const char* title,
                   int width, int height, int resizable, int debug, int run);
/** Desktop mode: the page in a GTK window with a WebKitGTK web view. */
void tilvane_startDesktop(const char* indexHtmlFile, const char* title, int width, int height,
                          int resizable, int debug, int run);
/** Server mode: serves the page's folder over HTTP on bindAddr:port. */
void tilvane_startHttpServer(const char* indexHtmlFile, int port, const char* bindAddr, int run);
/** Enters the loop of the mode a start function prepared with `run` zero. */
void tilvane_run(void);
/** Ends the running loop of either mode; returns at once, from any thread. */
void tilvane_stop(void);
/** Ends server mode's loop; returns at once, from any thread. */
void tilvane_stopHttpServer(void);
/** The port the HTTP server listens on, 0 while none listens: with port 0
 * asked for, the one the system chose. Callable from any thread. */
int tilvane_serverPort(void);

/** Calls into the page: window.ui.callFunction("functionName","argsString"),
 * both quoted as JSON strings, so any text reaches the page as it was. */
void tilvane_callJs(const char* functionName, const char* argsString);
/** From now on every call into the page goes to `hook`; NULL removes it. */
void tilvane_setCustomJsEval(tilvane_js_eval_func hook);

/** Dispatches the request `request` with "data" `value`, JSON text
 * ("[\"abc\"]"): the reply. */
const char* tilvane_dispatchRequest(const char* request, const char* value);
/** Replays one line of "requests.log"; "" on failure (logged as a warning). */
const char* tilvane_dispatchCommandLineArg(const char* escapedArgv);
/** Replays every line of a file written by the request logger. */
void tilvane_readAndParseJsonCmdFile(const char* filename);

/** "getStoredVal" / "setStoredVal", backed by the named file ("" or NULL
 * keeps the current one, at first "storage.json"). */
void tilvane_enableStorage(const char* storageFile);

/** Registers `callback` under `request`, replacing an earlier entry. A NULL
 * callback, or a name or signature that is not valid UTF-8, registers nothing
 * (logged as an error); a NULL freeFunc means the replies need no freeing. */
void tilvane_add_argc_argv_rstr(const char* request, tilvane_argc_argv_rstr_callback callback,
                                tilvane_free_func freeFunc, const char* jsSignature);

/** Deferred C handlers: answer later, from any thread.
 *
 * The handler gets argc/argv exactly as a tilvane_argc_argv_rstr_callback
 * does (valid during the call only), the `userData` given at registration
 * and a reply handle. It may return at once and settle the request later
 * from any thread. Every handle goes to exactly one of tilvane_reply_resolve,
 * tilvane_reply_reject or tilvane_reply_release, which frees it; the handle
 * must not be used after that. Until then tilvane_reply_progress,
 * tilvane_reply_cancelled and tilvane_reply_on_cancel may be called on it
 * from any thread. Strings passed in are copied. */
typedef struct tilvane_reply tilvane_reply;
/** A deferred C handler: see above. */
typedef void (*tilvane_deferred_callback)(int argc, char** argv, tilvane_reply* reply,
                                          void* userData);
/** Runs once when the request is cancelled, on the cancelling thread. */
typedef void (*tilvane_cancel_func)(void* userData);

/** Error kinds of tilvane_reply_reject, as the page learns them. */
#define TILVANE_ERROR_UNKNOWN_REQUEST 1 /**< no handler under that name */
#define TILVANE_ERROR_DENIED 2 /**< refused by a guard */
#define TILVANE_ERROR_HANDLER 3 /**< the handler reported a failure */
#define TILVANE_ERROR_INTERNAL 4 /**< the library could not carry the request through */
#define TILVANE_ERROR_CANCELLED 5 /**< the request was given up */
#define TILVANE_ERROR_TIMEOUT 6 /**< no answer in time */
#define TILVANE_ERROR_INVALID 7 /**< the arguments do not fit the handler */

/** Registers `callback` under `request`, replacing an earlier entry; as
 * tilvane_add_argc_argv_rstr, a NULL callback registers nothing. */
void tilvane_add_deferred(const char* request, tilvane_deferred_callback callback, void* userData,
                          const char* jsSignature);
/** Answers the request with `text` and frees the handle. */
void tilvane_reply_resolve(tilvane_reply* reply, const char* text);
/** Fails the request with one of the TILVANE_ERROR_ kinds (any other value
 * counts as TILVANE_ERROR_HANDLER) and `message`, and frees the handle. */
void tilvane_reply_reject(tilvane_reply* reply, int kind, const char* message);
/** Frees the handle; a request it has not settled is rejected as internal. */
void tilvane_reply_release(tilvane_reply* reply);
/** Reports progress: `json` is JSON text; text that is not JSON is dropped
 * (logged as an error). The page's onProgress receives each value in order,
 * in the window and over /ws (a request the page POSTed learns only its
 * outcome). */
void tilvane_reply_progress(tilvane_reply* reply, const char* json);
/** Non-zero once the request has been cancelled. */
int tilvane_reply_cancelled(const tilvane_reply* reply);
/** `callback` with `userData` runs when the request is cancelled (at once when
 * it already is); NULL removes it. */
void tilvane_reply_on_cancel(tilvane_reply* reply, tilvane_cancel_func callback, void* userData);

/** The message of the error that the calling thread's last call into this
 * interface caught, or "" when that call succeeded (this one does not count). */
const char* tilvane_lastError(void);

/* Settings by the name of their tilvaneSettings member (see the README for the
 * members and their defaults). Each returns 0, or -1 for a name that is no
 * member of that type or a value the member cannot hold (a negative count),
 * which tilvane_lastError() then explains. */
/** Sets a number or flag member ("maxQueuedCalls", "port", "useGlobalToken",
 * ...); flags take 0 or 1. */
int tilvane_setSetting(const char* name, int64_t value);
/** Stores the number or flag member `name` in *value. */
int tilvane_getSetting(const char* name, int64_t* value);
/** Sets a text member ("indexHtmlFile", "bindAddr", "title"); NULL counts as "". */
int tilvane_setTextSetting(const char* name, const char* value);

/* The storage the page reads and writes with "getStoredVal"/"setStoredVal",
 * from any thread, also while the page writes. Enable it first
 * (tilvane_enableStorage); before that they fail (tilvane_lastError()). */
/** The value stored under `key`, or "" when there is none. */
const char* tilvane_getStoredVal(const char* key);
/** Stores `value` under `key` and rewrites the storage file; an empty value
 * removes the key, as for the page. 0, or -1 when the file cannot be written
 * (the store then keeps its earlier value). */
int tilvane_setStoredVal(const char* key, const char* value);
/** Removes `key` and rewrites the storage file; 0 or -1 as above. */
int tilvane_removeStoredVal(const char* key);

/* Window operations of desktop mode; without a window they do nothing.
 * setBorderless must be called on the GUI thread (inside a handler). */
/** Ends desktop mode's loop; returns at once. */
void tilvane_stopDesktop(void);
/** Shows the window's decorations when `decorated`, hides them otherwise. */
void setBorderless(bool decorated);
/** Fullscreen on or off. */
void setFullscreen(bool fullScreen);
/** The web view's background colour, seen where the page paints none. */
void setColor(uint8_t r, uint8_t g, uint8_t b, uint8_t alpha);
/** The largest size the user may give the window, in pixels. */
void setMaxSize(int width, int height);
/** The smallest size the user may give the window, in pixels. */
void setMinSize(int width, int height);
/** Raises the window and gives it the focus. */
void focus(void);

#ifdef __cplusplus
}
#endif

#if defined(__GNUC__)
#pragma GCC visibility pop
#endif

#endif /* TILVANE_TILVANE_H */
