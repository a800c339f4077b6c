/* tilvane.h alone, as strict C99: every declaration must have exactly the
 * type below, or the assignment fails to compile under -Werror. */
#include "tilvane/tilvane.h"

/* These aliases spell the signatures out by hand instead of deriving them from the header, so a
   changed parameter or return type shows up as a mismatch in the table below. A deliberate change
   to the header has to be repeated here. */
typedef void (*startFn)(const char*, int, const char*, const char*, int, int, int, int, int);
typedef void (*startDesktopFn)(const char*, const char*, int, int, int, int, int);
typedef void (*startHttpServerFn)(const char*, int, const char*, int);
typedef void (*voidFn)(void);
typedef void (*twoStringsFn)(const char*, const char*);
typedef void (*oneStringFn)(const char*);
typedef const char* (*dispatchFn)(const char*, const char*);
typedef const char* (*dispatchLineFn)(const char*);
typedef void (*setHookFn)(void (*)(const char*));
typedef void (*addFn)(const char*, char* (*)(int, char**), void (*)(void*), const char*);
/* bool here, and uint8_t and int64_t below, are known only through tilvane.h, so the header has to
   bring in their definitions itself. */
typedef void (*flagFn)(bool);
typedef void (*colorFn)(uint8_t, uint8_t, uint8_t, uint8_t);
typedef void (*sizeFn)(int, int);
typedef const char* (*lastErrorFn)(void);
typedef int (*setSettingFn)(const char*, int64_t);
typedef int (*getSettingFn)(const char*, int64_t*);
typedef int (*setTextSettingFn)(const char*, const char*);

/* The initializer below is positional, so the fields must keep its order. Neighbours of one type,
   such as run and stop, could trade places without an error, because only types are compared. */
struct entryPoints {
  startFn start;
  startDesktopFn startDesktop;
  startHttpServerFn startHttpServer;
  voidFn run, stop, stopHttpServer, stopDesktop, focus;
  twoStringsFn callJs;
  setHookFn setCustomJsEval;
  dispatchFn dispatchRequest;
  dispatchLineFn dispatchCommandLineArg;
  oneStringFn readAndParseJsonCmdFile, enableStorage;
  addFn add;
  flagFn setBorderless, setFullscreen;
  colorFn setColor;
  sizeFn setMaxSize, setMinSize;
  lastErrorFn lastError;
  setSettingFn setSetting;
  getSettingFn getSetting;
  setTextSettingFn setTextSetting;
};

/* Without static the table has external linkage, so leaving it unread draws no unused-variable
   warning. Holding the addresses also makes a link fail if a listed function has no definition. */
const struct entryPoints tilvaneEntryPoints = {
    tilvane_start, tilvane_startDesktop, tilvane_startHttpServer,
    tilvane_run, tilvane_stop, tilvane_stopHttpServer, tilvane_stopDesktop, focus,
    tilvane_callJs, tilvane_setCustomJsEval, tilvane_dispatchRequest,
    tilvane_dispatchCommandLineArg, tilvane_readAndParseJsonCmdFile, tilvane_enableStorage,
    tilvane_add_argc_argv_rstr, setBorderless, setFullscreen, setColor, setMaxSize, setMinSize,
    tilvane_lastError, tilvane_setSetting, tilvane_getSetting, tilvane_setTextSetting,
};
