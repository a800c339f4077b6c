/* The C interface driven from plain C. One case per run: capiTest <case>. */
#define _POSIX_C_SOURCE 200809L

#include <arpa/inet.h>
#include <netinet/in.h>
#include <pthread.h>
#include <signal.h>
#include <stdbool.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include "tilvane/tilvane.h"

/* Drives the library's C functions from plain C, one named case per process, and turns the outcome
   into an exit code. main looks the case up; the case registers callbacks, calls the library and
   returns the shared failures count. The check macros count a mismatch and go on, so one run can
   report several. Handlers and client threads leave what they saw in file-level variables, which a
   case reads after the dispatch has returned or the thread has been joined. Log output is checked
   by pointing fd 1 at a temporary file between captureStart and captureEnd. */
static int failures = 0;

/* The do/while wrapper makes the macro a single statement, so it can follow an unbraced if, as the
   freeCalls check in caseHandler does. */
#define CHECK(cond)                                                    \
  do {                                                                 \
    if (!(cond)) {                                                     \
      fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond); \
      ++failures;                                                      \
    }                                                                  \
  } while (0)

/* Each argument is evaluated once, into a local, so a dispatch call can be passed directly without
   running twice. A null actual counts as a failure and prints as (null); expected goes straight to
   strcmp and must not be null. */
#define CHECK_STR(actual, expected)                                                        \
  do {                                                                                     \
    const char* a_ = (actual);                                                             \
    const char* e_ = (expected);                                                           \
    if (!a_ || strcmp(a_, e_) != 0) {                                                      \
      fprintf(stderr, "%s:%d: %s is \"%s\", expected \"%s\"\n", __FILE__, __LINE__, #actual, \
              a_ ? a_ : "(null)", e_);                                                     \
      ++failures;                                                                          \
    }                                                                                      \
  } while (0)

/* ---- files and captured log output ---------------------------- */

/* CTest runs every case in a folder of its own. */
static char scratch[512];

/* Testing fclose as well as fputs catches write errors that only show when the buffer is flushed.
   The exit code 2 keeps a broken setup apart from failed checks, which end in 1. */
static void writeFile(const char* name, const char* content) {
  FILE* f = fopen(name, "wb");
  if (!f || fputs(content, f) < 0 || fclose(f) != 0) {
    perror(name);
    exit(2);
  }
}

/* The result points into one static buffer, so the next call overwrites it. A file that cannot be
   opened reads as "", and content past 4095 bytes is cut off. */
static char* readFile(const char* name) {
  static char buf[4096];
  size_t n = 0;
  FILE* f = fopen(name, "rb");
  buf[0] = '\0';
  if (!f) return buf;
  n = fread(buf, 1, sizeof buf - 1, f);
  buf[n] = '\0';
  fclose(f);
  return buf;
}

/* The library logs to standard output; while capturing, fd 1 is a file. */
static int savedStdout = -1;
static FILE* captureFile = NULL;
/* Holds at most 16383 bytes of a capture; later log lines are dropped, so a check for them would
   fail. */
static char captured[16384];

/* Flushing first sends text that is already buffered to the real output instead of into the
   capture. Captures must not nest: a second start would overwrite savedStdout and the original
   output would be lost. The check macros print to stderr and so stay visible meanwhile. */
static void captureStart(void) {
  fflush(stdout);
  captureFile = tmpfile();
  savedStdout = dup(1);
  dup2(fileno(captureFile), 1);
}

/* The flush has to come before fd 1 is restored, or buffered log text would miss the file. The
   duplicated descriptor shares its offset with captureFile, so without the rewind the read would
   begin at the end and find nothing. */
static const char* captureEnd(void) {
  size_t n;
  fflush(stdout);
  dup2(savedStdout, 1);
  close(savedStdout);
  rewind(captureFile);
  n = fread(captured, 1, sizeof captured - 1, captureFile);
  captured[n] = '\0';
  fclose(captureFile);
  fputs(captured, stdout); /* keep the log visible in the test output */
  return captured;
}

/* ---- a C handler that records how it was called ------------------------ */

enum replyMode { REPLY_MALLOC, REPLY_NULL, REPLY_STATIC_EMPTY };

static enum replyMode mode = REPLY_MALLOC;
static int calls = 0;
static int seenArgc = -1;
/* Copies of the arguments, at most eight of 63 characters each, so the checks do not depend on
   argv after the handler has returned. */
static char seenArgv[8][64];
static bool argvEndsWithNull = false;
static void* lastReturned = NULL;
static int freeCalls = 0;
static void* lastFreed = (void*)&freeCalls; /* not a value any reply can have */

/* Records the call, then answers as mode says: with argc 4, REPLY_MALLOC gives a heap string
   "reply 4" that the registered free function has to release. lastReturned keeps the pointer so
   that caseHandler can compare it with what was freed and with what the caller got. */
static char* recordingHandler(int argc, char** argv) {
  int i;
  ++calls;
  seenArgc = argc;
  for (i = 0; i < argc && i < 8; ++i) snprintf(seenArgv[i], sizeof seenArgv[i], "%s", argv[i]);
  /* Reads one entry past the last argument, so the caller must supply argc + 1 entries with a null
     at the end, as for main. */
  argvEndsWithNull = argv[argc] == NULL;
  switch (mode) {
    case REPLY_NULL:
      lastReturned = NULL;
      break;
    case REPLY_STATIC_EMPTY:
      /* A string literal must never reach free(); the matching table row in caseHandler expects no
         call of the free function for it. */
      lastReturned = (void*)"";
      break;
    case REPLY_MALLOC: {
      char* reply = malloc(32);
      snprintf(reply, 32, "reply %d", argc);
      lastReturned = reply;
      break;
    }
  }
  return (char*)lastReturned;
}

/* A null value still counts as a call, and free(NULL) does nothing, so the REPLY_NULL row can
   expect exactly one call. */
static void recordingFree(void* value) {
  ++freeCalls;
  lastFreed = value;
  free(value);
}

/* lastFreed goes back to the address of freeCalls rather than to null, because null is a real
   value in the REPLY_NULL row. Without that, "freed null" and "freed nothing" would look the same. */
static void resetRecord(enum replyMode m) {
  mode = m;
  calls = 0;
  seenArgc = -1;
  memset(seenArgv, 0, sizeof seenArgv);
  argvEndsWithNull = false;
  freeCalls = 0;
  lastFreed = (void*)&freeCalls;
}

static int caseHandler(void) {
  /* Rows pair a request's data with the argv it must become. ["a", 2, true] gives c, a, 2, true:
     the request name comes first, strings lose their quotes, and other values become compact JSON
     text. Both 5 and [] add no argument, so argc is 1 and the reply is "reply 1". */
  struct {
    const char* value;
    enum replyMode mode;
    int argc;
    const char* argv[4];
    const char* reply;
    int freeCalls; /* 1: the returned pointer was passed to freeFunc */
  } table[] = {
      {"[\"a\", 2, true]", REPLY_MALLOC, 4, {"c", "a", "2", "true"}, "reply 4", 1},
      {"[\"q\\\"uote\", null, {\"k\": [1, 2]}]", REPLY_MALLOC, 4, {"c", "q\"uote", "null", "{\"k\":[1,2]}"}, "reply 4", 1},
      {"5", REPLY_MALLOC, 1, {"c"}, "reply 1", 1},
      {"[]", REPLY_MALLOC, 1, {"c"}, "reply 1", 1},
      {"[\"x\"]", REPLY_NULL, 2, {"c", "x"}, "", 1},
      {"[\"x\"]", REPLY_STATIC_EMPTY, 2, {"c", "x"}, "", 0},
  };
  size_t t;
  int i;
  char name[8] = "c";
  char signature[16] = "array";

  tilvane_add_argc_argv_rstr(name, recordingHandler, recordingFree, signature);
  /* The library copied both strings at registration. */
  strcpy(name, "zz");
  strcpy(signature, "changed");

  for (t = 0; t < sizeof table / sizeof table[0]; ++t) {
    const char* reply;
    /* Comparing with this count at the end of the pass names the row once, and only if one of its
       checks failed. */
    const int before = failures;
    resetRecord(table[t].mode);
    reply = tilvane_dispatchRequest("c", table[t].value);
    CHECK(calls == 1);
    CHECK(seenArgc == table[t].argc);
    CHECK(argvEndsWithNull);
    for (i = 0; i < table[t].argc; ++i) CHECK_STR(seenArgv[i], table[t].argv[i]);
    /* The reply is the library's copy: the handler's string is freed by now. */
    CHECK_STR(reply, table[t].reply);
    CHECK(reply != lastReturned);
    CHECK(freeCalls == table[t].freeCalls);
    if (table[t].freeCalls) CHECK(lastFreed == lastReturned);
    if (failures != before) fprintf(stderr, "  in row %u: value %s\n", (unsigned)t, table[t].value);
  }

  /* The signature is still "array" here although the caller's buffer now holds "changed". */
  CHECK(strstr(tilvane_dispatchRequest("getRequests", "null"), "[\"c\",\"array\"]") != NULL);

  /* An object with members fails before the handler runs; the error stops at
   * the C boundary: logged, and an empty (not null) reply. */
  resetRecord(REPLY_MALLOC);
  captureStart();
  {
    const char* reply = tilvane_dispatchRequest("c", "{\"k\":1}");
    const char* unknown;
    const char* badJson;
    CHECK(reply != NULL && reply[0] == '\0');
    unknown = tilvane_dispatchRequest("nobody", "[]");
    CHECK(unknown != NULL && unknown[0] == '\0');
    badJson = tilvane_dispatchRequest("c", "abc");
    CHECK(badJson != NULL && badJson[0] == '\0');
  }
  captureEnd();
  /* resetRecord zeroed the count before the three failing dispatches, so 0 shows that neither the
     object, the unknown name nor the broken JSON reached the handler. */
  CHECK(calls == 0);
  CHECK(strstr(captured, "ERROR tilvane_dispatchRequest: [json.exception.type_error") != NULL);
  CHECK(strstr(captured, "ERROR tilvane_dispatchRequest: 404 - Request unknown: \"nobody\"\n") != NULL);
  CHECK(strstr(captured, "ERROR tilvane_dispatchRequest: [json.exception.parse_error") != NULL);

  /* Null strings count as empty: a null name is the empty one, which is
   * refused; a null signature and a null freeFunc (nothing to free) are not. */
  tilvane_add_argc_argv_rstr(NULL, recordingHandler, NULL, "");
  CHECK(strstr(tilvane_lastError(), "without a name") != NULL);
  tilvane_add_argc_argv_rstr("nulls", recordingHandler, NULL, NULL);
  /* The handler answers with a literal here because no free function is registered that could
     release a heap reply. */
  resetRecord(REPLY_STATIC_EMPTY);
  tilvane_dispatchRequest("nulls", "[1]");
  CHECK(calls == 1);
  CHECK_STR(seenArgv[0], "nulls");
  CHECK_STR(seenArgv[1], "1");
  CHECK(strstr(tilvane_dispatchRequest("getRequests", "null"), "[\"nulls\",\"\"]") != NULL);

  /* A null callback is refused instead of ending the process later. */
  captureStart();
  tilvane_add_argc_argv_rstr("nocallback", NULL, recordingFree, "");
  tilvane_dispatchRequest("nocallback", "[]");
  captureEnd();
  CHECK(strstr(captured, "ERROR tilvane_add_argc_argv_rstr: no callback given for 'nocallback'") != NULL);
  CHECK(strstr(captured, "ERROR tilvane_dispatchRequest: 404 - Request unknown: \"nocallback\"\n") != NULL);
  return failures;
}

/* ---- deferred handlers, settled on a thread of their own --------------- */

/* What the handler's thread does with its handle. */
enum settleMode { SETTLE_RESOLVE, SETTLE_REJECT, SETTLE_RELEASE };

/* Carries one deferred request from the handler to its thread. caseDeferred sets mode before
   dispatching; deferredHandler fills in the rest before it starts the thread. */
struct job {
  tilvane_reply* reply;
  enum settleMode mode;
  char argument[64];
  int userData;
};

/* Static, so it outlives the handler's return while the thread still reads it. There is only one,
   so deferred requests must not overlap. */
static struct job currentJob;
static int deferredCalls = 0;
static int sawCancelled = -1;

/* Settling comes last: it lets the waiting dispatch return, after which caseDeferred reads
   sawCancelled and reuses currentJob. The handle is not touched after that. With argument "abc"
   and user data 7 the resolved text is "later abc 7". */
static void* settleLater(void* arg) {
  struct job* j = (struct job*)arg;
  char text[128];
  struct timespec pause = {0, 20 * 1000 * 1000};
  nanosleep(&pause, NULL); /* the handler has long returned */
  tilvane_reply_progress(j->reply, "{\"percent\":50}");
  tilvane_reply_progress(j->reply, "not json"); /* dropped, logged */
  sawCancelled = tilvane_reply_cancelled(j->reply);
  snprintf(text, sizeof text, "later %s %d", j->argument, j->userData);
  switch (j->mode) {
    case SETTLE_RESOLVE: tilvane_reply_resolve(j->reply, text); break;
    case SETTLE_REJECT: tilvane_reply_reject(j->reply, TILVANE_ERROR_HANDLER, "disk on fire"); break;
    case SETTLE_RELEASE: tilvane_reply_release(j->reply); break;
  }
  return NULL;
}

/* Returns as soon as the thread is started, leaving the request open. The argument is copied, not
   pointed to, because the thread reads it after this function has returned. The thread is detached
   since nothing joins it; the dispatch waits for the answer instead. */
static void deferredHandler(int argc, char** argv, tilvane_reply* reply, void* userData) {
  pthread_t thread;
  ++deferredCalls;
  currentJob.reply = reply;
  currentJob.userData = *(int*)userData;
  snprintf(currentJob.argument, sizeof currentJob.argument, "%s", argc > 1 ? argv[1] : "?");
  pthread_create(&thread, NULL, settleLater, &currentJob);
  pthread_detach(thread);
}

static int caseDeferred(void) {
  /* Only the address is handed over at registration and the handler reads through it on each call,
     so the variable has to stay alive. */
  static int userData = 7;
  struct {
    enum settleMode mode;
    const char* reply;
    const char* logged; /* a line the library logs, or NULL */
  } table[] = {
      {SETTLE_RESOLVE, "later abc 7", NULL},
      {SETTLE_REJECT, "", "ERROR tilvane_dispatchRequest: disk on fire\n"},
      {SETTLE_RELEASE, "",
       "ERROR tilvane_dispatchRequest: Request 'later' was never answered: its handler let the reply "
       "go without settling it\n"},
  };
  size_t t;
  tilvane_add_deferred("later", deferredHandler, &userData, "string");
  tilvane_add_deferred("nocallback", NULL, NULL, "");
  CHECK(strstr(tilvane_dispatchRequest("getRequests", "null"), "[\"later\",\"string\"]") != NULL);
  CHECK(strstr(tilvane_dispatchRequest("getRequests", "null"), "nocallback") == NULL);

  for (t = 0; t < sizeof table / sizeof table[0]; ++t) {
    const char* reply;
    const int before = failures;
    deferredCalls = 0;
    sawCancelled = -1;
    currentJob.mode = table[t].mode;
    captureStart();
    /* The synchronous dispatch waits for the other thread's answer. */
    reply = tilvane_dispatchRequest("later", "[\"abc\"]");
    captureEnd();
    CHECK(deferredCalls == 1);
    /* 0 means the thread asked and the request was not cancelled; the -1 set above would mean it
       never got that far. */
    CHECK(sawCancelled == 0);
    CHECK_STR(reply, table[t].reply);
    /* Expected in every row, because settleLater sends the malformed progress text whichever way
       it settles. */
    CHECK(strstr(captured, "ERROR tilvane_reply_progress: [json.exception.parse_error") != NULL);
    if (table[t].logged) CHECK(strstr(captured, table[t].logged) != NULL);
    if (failures != before) fprintf(stderr, "  in row %u\n", (unsigned)t);
  }

  /* A null handle is refused, not followed. */
  captureStart();
  tilvane_reply_resolve(NULL, "x");
  CHECK(tilvane_reply_cancelled(NULL) == 0);
  captureEnd();
  CHECK(strstr(captured, "ERROR tilvane_reply_resolve: no reply handle given\n") != NULL);
  return failures;
}

/* ---- replay ------------------------------------------------------------ */

static char replayed[256];

/* The bound leaves room for the semicolon and the terminator: with an empty buffer at most 254
   characters are copied, plus those two, which makes 256. The literal "" can be returned although
   a free function is registered, as the REPLY_STATIC_EMPTY row in caseHandler shows. */
static char* appendingHandler(int argc, char** argv) {
  if (argc > 1) {
    strncat(replayed, argv[1], sizeof replayed - strlen(replayed) - 2);
    strcat(replayed, ";");
  }
  return "";
}

static int caseReplay(void) {
  const char* reply;
  tilvane_add_argc_argv_rstr("echo", recordingHandler, recordingFree, "");
  tilvane_add_argc_argv_rstr("append", appendingHandler, recordingFree, "");

  resetRecord(REPLY_MALLOC);
  reply = tilvane_dispatchCommandLineArg("{\"request\":\"echo\",\"data\":[\"abc\"]}");
  CHECK_STR(reply, "reply 2");
  CHECK_STR(seenArgv[1], "abc");

  captureStart();
  reply = tilvane_dispatchCommandLineArg("not json");
  captureEnd();
  CHECK(reply != NULL && reply[0] == '\0');
  CHECK(strstr(captured, "WARN Error in json parsing, args: not json\n") != NULL);

  /* The middle line names an unknown request and ends in CR LF, and the last line has no newline.
     "one;two;" therefore shows that replay goes on after a failing line and still runs an
     unterminated last one. */
  writeFile("replay.log",
            "{\"request\":\"append\",\"data\":[\"one\"]}\n"
            "{\"request\":\"nobody\",\"data\":[]}\r\n"
            "{\"request\":\"append\",\"data\":[\"two\"]}");
  replayed[0] = '\0';
  tilvane_readAndParseJsonCmdFile("replay.log");
  CHECK_STR(replayed, "one;two;");

  captureStart();
  tilvane_readAndParseJsonCmdFile("absent.log");
  captureEnd();
  CHECK(strstr(captured, "ERROR tilvane_readAndParseJsonCmdFile: File does not exist: absent.log") != NULL);
  CHECK(strstr(tilvane_lastError(), "File does not exist: absent.log") != NULL);
  return failures;
}

/* ---- storage ----------------------------------------------------------- */

static int caseStorage(void) {
  /* The file exists before storage is enabled, so reading "v0" shows that existing content is
     loaded. */
  writeFile("kv.json", "{\"k\":\"v0\"}");
  tilvane_enableStorage("kv.json");
  CHECK_STR(tilvane_dispatchRequest("getStoredVal", "[\"k\"]"), "v0");
  CHECK_STR(tilvane_dispatchRequest("setStoredVal", "[\"k\",\"v1\"]"), "");
  CHECK_STR(tilvane_dispatchRequest("getStoredVal", "[\"k\"]"), "v1");
  /* Read straight after the set request, so the new value must be on disk by the time that request
     returns. */
  CHECK_STR(readFile("kv.json"), "{\"k\":\"v1\"}");
  CHECK(strstr(tilvane_dispatchRequest("getRequests", "[]"), "[\"setStoredVal\",\"string, string\"]") != NULL);
  return failures;
}

/* ---- settings by name --------------------------------------------------- */

static int caseSettings(void) {
  /* Rows run in order against the same settings, so their order matters: setting maxJsonDepth to
     -1 is refused and must leave the 9 from the row before. The row after a refusal expects ""
     again, so a successful call has to clear the last error. */
  static const struct {
    const char* name;
    int64_t value;
    int result;       /* of tilvane_setSetting */
    int64_t after;    /* what tilvane_getSetting then gives */
    const char* error; /* in tilvane_lastError(), "" for none */
  } table[] = {
      {"maxQueuedCalls", 0, 0, 0, ""},
      {"maxQueuedCalls", 17, 0, 17, ""},
      {"headerTimeoutMs", 1500, 0, 1500, ""},
      {"maxJsonDepth", 9, 0, 9, ""},
      {"maxJsonDepth", -1, -1, 9, "maxJsonDepth must not be negative, not -1"},
      {"useGlobalToken", 0, 0, 0, ""},
      {"useGlobalToken", 2, -1, 0, "useGlobalToken is a flag: 0 or 1, not 2"},
      {"maxQueuedCall", 1, -1, 0, "no number or flag setting is named 'maxQueuedCall'"},
      {"title", 1, -1, 0, "no number or flag setting is named 'title'"},
  };
  size_t i;
  int64_t value = -7;
  for (i = 0; i < sizeof table / sizeof table[0]; ++i) {
    CHECK(tilvane_setSetting(table[i].name, table[i].value) == table[i].result);
    CHECK_STR(tilvane_lastError(), table[i].error);
    /* A marker no row expects; a failed read must leave it untouched. */
    value = -7;
    /* Separates two kinds of refusal. A bad value for a known name, such as maxJsonDepth -1, still
       lets the setting be read; an unknown name, whose error contains "no number", must fail on
       reading too. */
    if (table[i].error[0] == '\0' || strstr(table[i].error, "no number") == NULL) {
      CHECK(tilvane_getSetting(table[i].name, &value) == 0);
      CHECK(value == table[i].after);
    } else {
      CHECK(tilvane_getSetting(table[i].name, &value) == -1);
      CHECK(value == -7);
    }
  }
  CHECK(tilvane_getSetting(NULL, &value) == -1);
  CHECK(tilvane_setTextSetting("title", "Notes") == 0);
  CHECK_STR(tilvane_lastError(), "");
  CHECK(tilvane_setTextSetting("port", "1") == -1);
  CHECK_STR(tilvane_lastError(), "no text setting is named 'port'");
  return failures;
}

/* ---- calls into the page through the hook ----------------------------- */

static int hookCalls = 0;
static char hookScript[256];

static void hook(const char* script) {
  ++hookCalls;
  snprintf(hookScript, sizeof hookScript, "%s", script);
}

static int caseHook(void) {
  char page[600];
  /* Desktop mode first, then server mode (prepared, not run): the hook wins. */
  snprintf(page, sizeof page, "%s/page.html", scratch);
  writeFile(page, "<p>page</p>");
  tilvane_startDesktop(page, "t", 10, 10, 1, 0, 0);
  tilvane_setCustomJsEval(hook);
  tilvane_callJs("show", "a\"b\\c");
  CHECK(hookCalls == 1);
  /* The argument a"b\c arrives with a backslash added before the quote and before the backslash,
     so it stays one string literal inside the script. */
  CHECK_STR(hookScript, "window.ui.callFunction(\"show\",\"a\\\"b\\\\c\");");

  captureStart();
  tilvane_startHttpServer(page, 1, NULL, 0); /* a null address is the empty one */
  captureEnd();
  CHECK(strstr(captured, "DEBUG Starting internal webserver on http://:1\n") != NULL);
  tilvane_callJs(NULL, NULL);
  CHECK(hookCalls == 2);
  CHECK_STR(hookScript, "window.ui.callFunction(\"\",\"\");");

  /* Null removes the hook, so the call below must leave hookCalls at 2. */
  tilvane_setCustomJsEval(NULL);
  tilvane_callJs("show", "x");
  CHECK(hookCalls == 2);
  return failures;
}

/* ---- a real server, stopped from a handler ---------------------------- */

static int freePort(void) {
  struct sockaddr_in addr;
  socklen_t len = sizeof addr;
  int port = -1;
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  memset(&addr, 0, sizeof addr);
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  /* The memset left sin_port at 0, which asks the system to pick an unused port; getsockname then
     tells which one it was. If either call fails, port stays -1. */
  if (bind(fd, (struct sockaddr*)&addr, sizeof addr) == 0 &&
      getsockname(fd, (struct sockaddr*)&addr, &len) == 0)
    port = ntohs(addr.sin_port);
  /* The port has to be given up here so that the server can bind it. */
  close(fd);
  return port;
}

/* Set before the thread that uses it is created, so that thread sees the final value. */
static int serverPort = 0;

/* Connects (retrying while the server is not yet listening), sends one
 * request, reads the answer until the server closes. */
static int httpExchange(const char* method, const char* path, const char* token,
                        const char* body, char* answer, size_t answerSize) {
  struct sockaddr_in addr;
  struct timeval timeout = {10, 0};
  struct timespec pause = {0, 50 * 1000 * 1000};
  char request[1024];
  size_t got = 0;
  ssize_t n;
  int attempt, fd = -1;
  memset(&addr, 0, sizeof addr);
  addr.sin_family = AF_INET;
  addr.sin_port = htons((unsigned short)serverPort);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  /* 200 attempts with 50 ms pauses give the server about ten seconds to start listening. Each
     attempt takes a new socket, because the state of one whose connect failed is unspecified. */
  for (attempt = 0; attempt < 200; ++attempt) {
    fd = socket(AF_INET, SOCK_STREAM, 0);
    if (connect(fd, (struct sockaddr*)&addr, sizeof addr) == 0) break;
    close(fd);
    fd = -1;
    nanosleep(&pause, NULL);
  }
  if (fd < 0) return -1;
  /* Ends the read loop after ten seconds without data, so a silent server cannot block the client
     for good. */
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  /* "Connection: close" makes the server end the connection, which is how the read loop knows the
     answer is complete. With a null token the three %s are empty and the header line disappears
     entirely. */
  snprintf(request, sizeof request,
           "%s %s HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nConnection: close\r\n%s%s%s"
           "Content-Length: %u\r\n\r\n%s",
           method, path, serverPort, token ? "global-token: " : "", token ? token : "",
           token ? "\r\n" : "", (unsigned)strlen(body), body);
  if (write(fd, request, strlen(request)) != (ssize_t)strlen(request)) {
    close(fd);
    return -1;
  }
  /* Keeps one byte free for the terminator. A timeout or read error also just ends the loop and 0
     is returned, so callers have to look at the answer itself. */
  while (got + 1 < answerSize && (n = read(fd, answer + got, answerSize - 1 - got)) > 0)
    got += (size_t)n;
  answer[got] = '\0';
  close(fd);
  return 0;
}

/* Points into answer just past the blank line that ends the headers, or to "" if there is none, so
   the result lives only as long as the answer's buffer. */
static const char* bodyOf(const char* answer) {
  const char* end = strstr(answer, "\r\n\r\n");
  return end ? end + 4 : "";
}

/* Header names arrive in lower case. */
static void headerValue(const char* answer, const char* name, char* out, size_t outSize) {
  /* The name passed in includes the colon and space, so the value starts right after the match and
     runs to the CR. A missing header leaves out empty; a long value is cut to outSize - 1. */
  const char* at = strstr(answer, name);
  size_t len = 0;
  out[0] = '\0';
  if (!at) return;
  at += strlen(name);
  while (at[len] && at[len] != '\r') ++len;
  if (len >= outSize) len = outSize - 1;
  memcpy(out, at, len);
  out[len] = '\0';
}

static char pageAnswer[4096];
static char stopAnswer[4096];
/* Turns 0 only after all three exchanges went through, so an early return in client shows up as a
   failed check. */
static int clientStatus = -1;

/* Fetches the page, asks for the global token, which comes back in a response header, and sends
   that token along with the request that stops the server. The order is fixed: the last request
   needs the token, and nothing can be served after it. */
static void* client(void* unused) {
  char answer[4096];
  char token[128];
  (void)unused;
  if (httpExchange("GET", "/", NULL, "", pageAnswer, sizeof pageAnswer) != 0) return NULL;
  if (httpExchange("POST", "/api", NULL, "{\"request\":\"getGlobalToken\",\"data\":[]}", answer,
                   sizeof answer) != 0)
    return NULL;
  headerValue(answer, "global-token: ", token, sizeof token);
  if (httpExchange("POST", "/api", token, "{\"request\":\"stopper\",\"data\":[\"now\"]}", stopAnswer,
                   sizeof stopAnswer) != 0)
    return NULL;
  clientStatus = 0;
  return NULL;
}

/* Stops the server from inside a request that is still being answered; caseServer checks that
   "stopping now" reaches the client all the same. The reply is static because it is read after the
   return, hence the registration with ignoreFree instead of a function that frees. */
static char* stopper(int argc, char** argv) {
  static char reply[64];
  tilvane_stopHttpServer();
  snprintf(reply, sizeof reply, "stopping %s", argc > 1 ? argv[1] : "?");
  return reply;
}

static void ignoreFree(void* value) { (void)value; }

/* The server runs on this thread and blocks until the stopper request, so the client thread has to
   be started first; its connect retries cover the time until the server listens. */
static int caseServer(void) {
  pthread_t thread;
  char page[600];
  serverPort = freePort();
  CHECK(serverPort > 0);
  snprintf(page, sizeof page, "%s/index.html", scratch);
  writeFile(page, "<p>served from C</p>");
  tilvane_add_argc_argv_rstr("stopper", stopper, ignoreFree, "string");

  /* Nothing handles SIGALRM, so its default action kills the process; alarm(0) further down
     cancels it once the client is joined. */
  alarm(60); /* a server that never stops ends the test instead of hanging it */
  pthread_create(&thread, NULL, client, NULL);
  tilvane_startHttpServer(page, serverPort, "127.0.0.1", 1);
  pthread_join(thread, NULL);
  alarm(0);

  CHECK(clientStatus == 0);
  CHECK(strncmp(pageAnswer, "HTTP/1.1 200", 12) == 0);
  CHECK_STR(bodyOf(pageAnswer), "<p>served from C</p>");
  CHECK(strncmp(stopAnswer, "HTTP/1.1 200", 12) == 0);
  CHECK_STR(bodyOf(stopAnswer), "stopping now");
  return failures;
}

/* ---- mistakes fail at once, naming the cause ---------------------------- */

static char mistakesPage[600];
/* The table in caseMistakes stores this array's address, not its text, so it can be a constant
   initializer although the path is only filled in when the case runs. */
static char missingPage[600];

/* Wrappers without parameters give each mistake the same signature, so one table can hold them
   all. */
static void startMissingPage(void) { tilvane_start(missingPage, 0, "127.0.0.1", "t", 10, 10, 1, 0, 1); }
static void serverMissingPage(void) { tilvane_startHttpServer(missingPage, 0, "127.0.0.1", 0); }
static void replayMissingFile(void) { tilvane_readAndParseJsonCmdFile("/nonexistent"); }
static void runNothing(void) { tilvane_run(); }
static void storageMissingFolder(void) { tilvane_enableStorage("/nonexistent/dir/x.json"); }
static void addWithoutName(void) { tilvane_add_argc_argv_rstr("", recordingHandler, NULL, ""); }
static void portOutOfRange(void) { tilvane_startHttpServer(mistakesPage, 70000, "127.0.0.1", 0); }
static void unknownRequest(void) { tilvane_dispatchRequest("lsit", "[]"); }
static void dataNotAnArray(void) { tilvane_dispatchRequest("getStoredVal", "\"notarray\""); }
static void secondStart(void) { tilvane_start(mistakesPage, 0, "127.0.0.1", "t", 10, 10, 1, 0, 1); }

/* Blocks in the server loop until caseMistakes calls tilvane_stop, so it needs a thread of its
   own. */
static void* serveMistakesPage(void* arg) {
  (void)arg;
  tilvane_startHttpServer(mistakesPage, serverPort, "127.0.0.1", 1);
  return NULL;
}

static int caseMistakes(void) {
  static const struct {
    const char* what;
    void (*call)(void);
    const char* names; /* in tilvane_lastError() */
  } table[] = {
      {"start with a page that does not exist", startMissingPage, missingPage},
      {"a server for it", serverMissingPage, missingPage},
      {"replaying a file that does not exist", replayMissingFile, "/nonexistent"},
      {"run with nothing started", runNothing, "run()"},
      {"storage in a folder that does not exist", storageMissingFolder, "/nonexistent/dir"},
      {"a handler without a name", addWithoutName, "name"},
      {"a port outside 0-65535", portOutOfRange, "70000"},
      {"a request nobody registered", unknownRequest, "404 - Request unknown: \"lsit\""},
      {"\"data\" that is no array", dataNotAnArray, "\"data\" must be an array"},
  };
  pthread_t thread;
  size_t i;
  snprintf(mistakesPage, sizeof mistakesPage, "%s/index.html", scratch);
  snprintf(missingPage, sizeof missingPage, "%s/nonexistent/index.html", scratch);
  writeFile(mistakesPage, "<p>page</p>");
  /* Enabled up front for the row that sends getStoredVal data that is no array; that row expects
     the complaint about the data, not an unknown request. */
  tilvane_enableStorage("kv.json");
  alarm(30); /* a loop that starts after all ends the test instead of hanging it */
  for (i = 0; i < sizeof table / sizeof table[0]; ++i) {
    table[i].call();
    if (strstr(tilvane_lastError(), table[i].names) == NULL) {
      fprintf(stderr, "%s: \"%s\" does not name %s\n", table[i].what, tilvane_lastError(),
              table[i].names);
      ++failures;
    }
  }
  /* An entry with an empty name would mean that the refused registration had been stored after
     all. */
  CHECK(strstr(tilvane_dispatchRequest("getRequests", "[]"), "[\"\",") == NULL);

  /* A second start while a loop runs on another thread is refused. */
  serverPort = freePort();
  pthread_create(&thread, NULL, serveMistakesPage, NULL);
  {
    char answer[2048];
    CHECK(httpExchange("GET", "/", NULL, "", answer, sizeof answer) == 0); /* it listens */
  }
  /* The exchange above was answered, so the other thread's loop is certainly running when this
     start is tried. */
  secondStart();
  CHECK(strstr(tilvane_lastError(), "already") != NULL);
  tilvane_stop();
  /* Joining first makes sure the loop has fully ended before run is tried with nothing prepared. */
  pthread_join(thread, NULL);
  runNothing(); /* after stop, nothing is prepared */
  CHECK(strstr(tilvane_lastError(), "run()") != NULL);
  alarm(0);
  return failures;
}

/* Exits with 0 if the case passed, 1 if a check failed and 2 for wrong usage or setup trouble.
   With one case per process, handlers, settings and storage set up by one case cannot affect
   another. */
int main(int argc, char** argv) {
  static const struct {
    const char* name;
    int (*run)(void);
  } cases[] = {{"handler", caseHandler}, {"replay", caseReplay}, {"storage", caseStorage},
               {"hook", caseHook},       {"server", caseServer},   {"deferred", caseDeferred},
               {"settings", caseSettings}, {"mistakes", caseMistakes}};
  size_t i;
  if (argc != 2) {
    fprintf(stderr, "usage: %s <case>\n", argv[0]);
    return 2;
  }
  /* Filled in before a case runs, because the hook, server and mistakes cases build their page
     paths from it. */
  if (!getcwd(scratch, sizeof scratch)) return 2;
  for (i = 0; i < sizeof cases / sizeof cases[0]; ++i)
    if (strcmp(argv[1], cases[i].name) == 0) return cases[i].run() ? 1 : 0;
  fprintf(stderr, "unknown case %s\n", argv[1]);
  return 2;
}
