// The module "tilvane": registration, start and stop, the request logger,
// replay, storage, logging and calls into the page.
#include "pyExpose.hpp"
#include "pyHandler.hpp"
#include "pyLoop.hpp"
#include "pyModule.hpp"
#include "pyRequest.hpp"
#include "pySettings.hpp"

namespace tilvane::python {

namespace {

using K = Kind;

// Every function exported here is a pair: a Signature holding the Python name and parameters, and
// a wrapper that passes it to an invoke helper with the body to run. A body reads its values from
// Arguments by position, so index 0 is the first parameter listed, and the accessor has to suit
// the kind: flag for Bool, text for Str, integer for Int, object for Callable. Reordering a
// parameter list means renumbering the body.
const Signature setUseServerSig{"setUseServer", {{"val", K::Bool}}};
// Python passes the module as the first argument, which goes unused; kwargs is null when the call
// has no keywords.
PyObject* pySetUseServer(PyObject*, PyObject* args, PyObject* kwargs) {
  return invoke(setUseServerSig, args, kwargs, [](const Arguments& a) { setUseServer(a.flag(0)); });
}

// argsString is one piece of text, not a tuple or list: both strings are forwarded without any
// encoding here.
const Signature callJsSig{"callJs", {{"functionName", K::Str}, {"argsString", K::Str}}};
PyObject* pyCallJs(PyObject*, PyObject* args, PyObject* kwargs) {
  return invoke(callJsSig, args, kwargs, [](const Arguments& a) { callJs(a.text(0), a.text(1)); });
}

// The handler is made with the GIL held, the registry changed without it: no
// thread may wait for the registry with the GIL held, as one that replaces an
// entry there drops the earlier Python handler, which takes the GIL.
void addPythonHandler(const Arguments& a) {
  DeferredHandler handler = pythonHandler(a.object(1));
  GilRelease released;
  add(a.text(0), std::move(handler), "array");
}

const Signature addSig{"add", {{"request", K::Str}, {"callback", K::Callable}}};
PyObject* pyAdd(PyObject*, PyObject* args, PyObject* kwargs) {
  return invokeHoldingGil(addSig, args, kwargs, addPythonHandler);
}

const Signature addRequestSig{"addRequest", {{"request", K::Str}, {"callback", K::Callable}}};
PyObject* pyAddRequest(PyObject*, PyObject* args, PyObject* kwargs) {
  return invokeHoldingGil(addRequestSig, args, kwargs, addPythonHandler);
}

const Signature enableRequestLoggerSig{"enableRequestLogger", {}};
PyObject* pyEnableRequestLogger(PyObject*, PyObject* args, PyObject* kwargs) {
  return invoke(enableRequestLoggerSig, args, kwargs,
                [](const Arguments&) { enableRequestLogger(); });
}

const Signature disableRequestLoggerSig{"disableRequestLogger", {}};
PyObject* pyDisableRequestLogger(PyObject*, PyObject* args, PyObject* kwargs) {
  return invoke(disableRequestLoggerSig, args, kwargs,
                [](const Arguments&) { disableRequestLogger(); });
}

const Signature setUseGlobalTokenSig{"setUseGlobalToken", {{"val", K::Bool}}};
PyObject* pySetUseGlobalToken(PyObject*, PyObject* args, PyObject* kwargs) {
  return invoke(setUseGlobalTokenSig, args, kwargs,
                [](const Arguments& a) { setUseGlobalToken(a.flag(0)); });
}

// The thread rule is part of the signature, so the wrapper holds no check of its own. Of the
// signatures in this file, readAndParseJsonCmdFile and enableStorage carry the same mark.
const Signature dispatchCommandLineArgSig{
    "dispatchCommandLineArg", {{"escapedArgv", K::Str}}, Confined::ToLoopThread};
// invokeText is for bodies with a text result, so this lambda returns a value where those given to
// invoke return nothing.
PyObject* pyDispatchCommandLineArg(PyObject*, PyObject* args, PyObject* kwargs) {
  return invokeText(dispatchCommandLineArgSig, args, kwargs,
                    [](const Arguments& a) { return dispatchCommandLineArg(a.text(0)); });
}

const Signature readAndParseJsonCmdFileSig{
    "readAndParseJsonCmdFile", {{"filename", K::Str}}, Confined::ToLoopThread};
PyObject* pyReadAndParseJsonCmdFile(PyObject*, PyObject* args, PyObject* kwargs) {
  return invoke(readAndParseJsonCmdFileSig, args, kwargs,
                [](const Arguments& a) { readAndParseJsonCmdFile(a.text(0)); });
}

const Signature runSig{"run", {}};
// invokeLoop serves run and the four functions that start a server or window, as these may block.
// The stop functions go through plain invoke.
PyObject* pyRun(PyObject*, PyObject* args, PyObject* kwargs) {
  return invokeLoop(runSig, args, kwargs, [](const Arguments&) { run(); });
}

// List order is both the positional order in Python and the index order in the body: port is
// integer(1), run is flag(3).
const Signature startHttpServerSig{
    "startHttpServer", {setting::indexHtmlFile, setting::port, setting::bindAddr, setting::run}};
PyObject* pyStartHttpServer(PyObject*, PyObject* args, PyObject* kwargs) {
  return invokeLoop(startHttpServerSig, args, kwargs, [](const Arguments& a) {
    startHttpServer(a.text(0), a.integer(1), a.text(2), a.flag(3));
  });
}

const Signature stopHttpServerSig{"stopHttpServer", {}};
PyObject* pyStopHttpServer(PyObject*, PyObject* args, PyObject* kwargs) {
  return invoke(stopHttpServerSig, args, kwargs, [](const Arguments&) { stopHttpServer(); });
}

const Signature stopSig{"stop", {}};
// The py prefix matters: a wrapper named plain stop would be the nearest match inside the lambda
// and hide the library function it has to call.
PyObject* pyStop(PyObject*, PyObject* args, PyObject* kwargs) {
  return invoke(stopSig, args, kwargs, [](const Arguments&) { stop(); });
}

const Signature serverPortSig{"serverPort", {}};
PyObject* pyServerPort(PyObject*, PyObject* args, PyObject* kwargs) {
  // The call checks the arguments; the port is an atomic read, fine under the GIL.
  Ref done(invoke(serverPortSig, args, kwargs, [](const Arguments&) {}));
  return done ? PyLong_FromLongLong(serverPort()) : nullptr;
}

const Signature startDesktopSig{"startDesktop",
                                {setting::indexHtmlFile, setting::title, setting::width,
                                 setting::height, setting::resizable, setting::debug, setting::run}};
// Without port and bindAddr the indexes shift against start: title is text(1) here and text(3)
// there, width integer(2) here and integer(4) there.
PyObject* pyStartDesktop(PyObject*, PyObject* args, PyObject* kwargs) {
  return invokeLoop(startDesktopSig, args, kwargs, [](const Arguments& a) {
    startDesktop(a.text(0), a.text(1), a.integer(2), a.integer(3), a.flag(4), a.flag(5), a.flag(6));
  });
}

// The union of the startHttpServer and startDesktop parameters, because the choice between server
// and window is made only during the call.
const Signature startSig{"start",
                         {setting::indexHtmlFile, setting::port, setting::bindAddr, setting::title,
                          setting::width, setting::height, setting::resizable, setting::debug,
                          setting::run}};
PyObject* pyStart(PyObject*, PyObject* args, PyObject* kwargs) {
  return invokeLoop(startSig, args, kwargs, [](const Arguments& a) {
    // The last three values are all flags, so swapping two of their indexes would still compile.
    start(a.text(0), a.integer(1), a.text(2), a.text(3), a.integer(4), a.integer(5), a.flag(6),
          a.flag(7), a.flag(8));
  });
}

// start() with every parameter but the page keyword-only, so that a call
// names what it sets: startWith("web/index.html", port=0, title="Notes").
Signature startWithSignature() {
  Signature signature = startSig;
  signature.name = "startWith";
  signature.positional = 1;
  return signature;
}
const Signature startWithSig = startWithSignature();
PyObject* pyStartWith(PyObject*, PyObject* args, PyObject* kwargs) {
  return invokeLoop(startWithSig, args, kwargs, [](const Arguments& a) {
    start(StartOptions{.indexHtmlFile = a.text(0),
                       .port = a.integer(1),
                       .bindAddr = a.text(2),
                       .title = a.text(3),
                       .width = a.integer(4),
                       .height = a.integer(5),
                       .resizable = a.flag(6),
                       .debug = a.flag(7),
                       .run = a.flag(8)});
  });
}

// Same nine parameters as start, but run is spelled out to get its own default: a call that leaves
// it out passes false as flag(8). The text "False" repeats that default in Python spelling, so
// change both together.
const Signature initSig{"init",
                        {setting::indexHtmlFile, setting::port, setting::bindAddr, setting::title,
                         setting::width, setting::height, setting::resizable, setting::debug,
                         {"run", K::Bool, [] { return flagValue(false); }, "False"}}};
PyObject* pyInit(PyObject*, PyObject* args, PyObject* kwargs) {
  return invokeLoop(initSig, args, kwargs, [](const Arguments& a) {
    init(a.text(0), a.integer(1), a.text(2), a.text(3), a.integer(4), a.integer(5), a.flag(6),
         a.flag(7), a.flag(8));
  });
}

const Signature enableStorageSig{"enableStorage",
                                 {{"storageFile", K::Str, [] { return textValue(""); }, "''"}},
                                 Confined::ToLoopThread};
PyObject* pyEnableStorage(PyObject*, PyObject* args, PyObject* kwargs) {
  return invoke(enableStorageSig, args, kwargs,
                [](const Arguments& a) { enableStorage(a.text(0)); });
}

const Signature getStoredValSig{"getStoredVal", {{"key", K::Str}}};
PyObject* pyGetStoredVal(PyObject*, PyObject* args, PyObject* kwargs) {
  return invokeText(getStoredValSig, args, kwargs,
                    [](const Arguments& a) { return getStoredVal(a.text(0)); });
}

const Signature setStoredValSig{"setStoredVal", {{"key", K::Str}, {"value", K::Str}}};
PyObject* pySetStoredVal(PyObject*, PyObject* args, PyObject* kwargs) {
  return invoke(setStoredValSig, args, kwargs,
                [](const Arguments& a) { setStoredVal(a.text(0), a.text(1)); });
}

const Signature removeStoredValSig{"removeStoredVal", {{"key", K::Str}}};
PyObject* pyRemoveStoredVal(PyObject*, PyObject* args, PyObject* kwargs) {
  return invoke(removeStoredValSig, args, kwargs,
                [](const Arguments& a) { removeStoredVal(a.text(0)); });
}

// The filter is a lower bound: level 4 lets warn, error and fatal through and drops notice (3) and
// below.
const Signature setLogLevelSig{"setLogLevel", {{"level", K::Int}}};
PyObject* pySetLogLevel(PyObject*, PyObject* args, PyObject* kwargs) {
  return invoke(setLogLevelSig, args, kwargs, [](const Arguments& a) { setLogLevel(a.integer(0)); });
}

const std::vector<Function> functions = {
    {setUseServerSig, pySetUseServer, "If true, use Http Server instead of Webview."},
    {callJsSig, pyCallJs,
     "Calls the page function functionName with argsString as its one string\n"
     "argument (window.ui.callFunction). From any thread; nothing comes back.\n"
     "Calls made before a page is ready wait for it (settings.maxQueuedCalls)."},
    {addSig, pyAdd,
     "Registers callback under the name request, replacing an earlier entry.\n"
     "The callback gets the elements of the request's \"data\" array as str\n"
     "arguments and answers with str (or bytes), a coroutine or a Future;\n"
     "what it raises reaches the page as the request's error."},
    {addRequestSig, pyAddRequest, "deprecated: \"use 'add' instead\"."},
    {enableRequestLoggerSig, pyEnableRequestLogger,
     "Start to log all requests with content, even passwords, into file \"requests.log\".\n"
     "The file can be used for automated tests, to archive and replay all actions."},
    {disableRequestLoggerSig, pyDisableRequestLogger,
     "Will stop to log to \"requests.log\" (default)"},
    {setUseGlobalTokenSig, pySetUseGlobalToken,
     "The global token is a weak session-free CSRF check. Still much better than no CSRF "
     "protection.\nPer default enabled in release mode.\nIf false, deactivate global token in "
     "release mode.\n\n"
     "There is no release mode: the check is on by default in every build, and\n"
     "False turns it off for the requests that follow."},
    {dispatchCommandLineArgSig, pyDispatchCommandLineArg,
     "Will handle previously logged request json and forward those to registered functions."},
    {readAndParseJsonCmdFileSig, pyReadAndParseJsonCmdFile,
     "Will open, parse a file of previously logged requests and re-runs those requests."},
    {runSig, pyRun, "You need to use this function if you started tilvane with start(run=false)"},
    {startHttpServerSig, pyStartHttpServer,
     "Start Http server in blocking mode. indexHtmlFile will displayed for \"/\".\nFiles in "
     "parent folder or sub folders may be accessed without further check. Will run forever.\n\n"
     "In fact only files inside the page's folder are served, and it returns when\n"
     "stop() or stopHttpServer() ends the server (at once with run=False). A page\n"
     "file that does not exist raises FileNotFoundError before anything listens."},
    {stopHttpServerSig, pyStopHttpServer, "Will stop the Http server async - will not wait for stop"},
    {stopSig, pyStop,
     "Will stop the Http server - will not wait for stop\n\n"
     "It ends the running loop of either mode, the window's as well, and may be\n"
     "called from any thread."},
    {serverPortSig, pyServerPort,
     "The port the HTTP server listens on, 0 while none listens: with port 0\n"
     "asked for, the one the system chose. Callable from any thread."},
    {startDesktopSig, pyStartDesktop,
     "Will start Webview Desktop UI to display the index.hmtl file in blocking mode."},
    {startSig, pyStart,
     "Tries to automatically select the Http server in debug mode or when no UI available\nand "
     "the Webview Desktop App in Release mode, if UI available.\nThe debug mode information "
     "will not be available for python or dll.\n\n"
     "There is no debug or release mode: server mode is taken when useHttpServer\n"
     "is set (setUseServer(), or because /.dockerenv exists) or no display is\n"
     "available, else the window. With run it returns when the window closes or\n"
     "stop() is called. A page file that does not exist raises FileNotFoundError."},
    {initSig, pyInit},
    {startWithSig, pyStartWith,
     "start() with its arguments by name: every parameter but indexHtmlFile is\n"
     "keyword-only, and each left out takes the setting of the same name."},
    {enableStorageSig, pyEnableStorage,
     "Offers the page the requests \"getStoredVal\" and \"setStoredVal\": a table of text\n"
     "values kept in the JSON file storageFile, read now and rewritten on every change.\n"
     "An empty name keeps the current file (\"storage.json\" in the working directory)."},
    {getStoredValSig, pyGetStoredVal,
     "The value storage holds under key (what the page's \"getStoredVal\" reads),\n"
     "or \"\" when there is none. From any thread, also while the page writes;\n"
     "tilvane.logic_error (a RuntimeError) before enableStorage()."},
    {setStoredValSig, pySetStoredVal,
     "Stores value under key and rewrites the storage file, as the page's\n"
     "\"setStoredVal\" does (an empty value removes the key). From any thread.\n"
     "When the file cannot be written it raises, and the old value stays."},
    {removeStoredValSig, pyRemoveStoredVal,
     "Removes key from storage and rewrites the storage file. From any thread."},
    {currentRequestSig, pyCurrentRequest,
     "The Request that the calling handler answers; RuntimeError outside a handler.\n"
     "A handler (of any form) calls it to report progress or to learn of a\n"
     "cancellation; it may hand the Request to other threads."},
    {inThreadSig, pyInThread,
     "Marks handler to run on a worker thread when it is registered with add():\n"
     "add(\"name\", inThread(handler)), or @inThread above its definition.\n"
     "The page's request then never waits for the loop's thread, and the loop\n"
     "never waits for the handler."},
    {eventLoopSig, pyEventLoop,
     "The asyncio event loop on which coroutine handlers run: one, on a thread\n"
     "of its own, started by the first coroutine (or by this call)."},
    {setLogLevelSig, pySetLogLevel,
     "Sets the global log filter: only records of this level or above are written.\n"
     "0 all (default), 1 debug, 2 info, 3 notice, 4 warn, 5 error, 6 fatal, 7 none.\n"
     "The request log (enableRequestLogger) is not a log level: it keeps recording."},
};

// Python keeps a pointer to this definition and writes to its head, so it must be static and not
// const. Size -1 says the module keeps its state in globals and does not support sub-interpreters.
// The method table is null because createModule receives the functions separately.
PyModuleDef moduleDef = {PyModuleDef_HEAD_INIT, "tilvane", "", -1, nullptr,
                         nullptr,               nullptr,   nullptr, nullptr};

}  // namespace

}  // namespace tilvane::python

PyMODINIT_FUNC PyInit_tilvane(void) {
  using namespace tilvane::python;
  PyObject* module = createModule(&moduleDef, functions, true);
  if (module && (!addRequestTypes(module) || !addSettings(module) || !addExpose(module))) Py_CLEAR(module);
  // From import on, so that the end of the interpreter is always seen.
  if (module) watchInterpreterExit();
  return module;
}
