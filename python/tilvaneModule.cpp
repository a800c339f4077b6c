// The module "tilvane": registration, start and stop, the request logger,
// replay and calls into the page.
#include "pyHandler.hpp"
#include "pyModule.hpp"

namespace tilvane::python {

namespace {

using K = Kind;

PyObject* pySetUseServer(PyObject*, PyObject* args, PyObject* kwargs) {
  static const Signature sig{"setUseServer", {{"val", K::Bool}}};
  return invoke(sig, args, kwargs, [](const Arguments& a) { setUseServer(a.flag(0)); });
}

PyObject* pyCallJs(PyObject*, PyObject* args, PyObject* kwargs) {
  static const Signature sig{"callJs", {{"functionName", K::Str}, {"argsString", K::Str}}};
  return invoke(sig, args, kwargs, [](const Arguments& a) { callJs(a.text(0), a.text(1)); });
}

void addPythonHandler(const Arguments& a) { add(a.text(0), pythonHandler(a.object(1)), "array"); }

PyObject* pyAdd(PyObject*, PyObject* args, PyObject* kwargs) {
  static const Signature sig{"add", {{"request", K::Str}, {"callback", K::Callable}}};
  return invokeHoldingGil(sig, args, kwargs, addPythonHandler);
}

PyObject* pyAddRequest(PyObject*, PyObject* args, PyObject* kwargs) {
  static const Signature sig{"addRequest", {{"request", K::Str}, {"callback", K::Callable}}};
  return invokeHoldingGil(sig, args, kwargs, addPythonHandler);
}

PyObject* pyEnableRequestLogger(PyObject*, PyObject* args, PyObject* kwargs) {
  static const Signature sig{"enableRequestLogger", {}};
  return invoke(sig, args, kwargs, [](const Arguments&) { enableRequestLogger(); });
}

PyObject* pyDisableRequestLogger(PyObject*, PyObject* args, PyObject* kwargs) {
  static const Signature sig{"disableRequestLogger", {}};
  return invoke(sig, args, kwargs, [](const Arguments&) { disableRequestLogger(); });
}

PyObject* pySetUseGlobalToken(PyObject*, PyObject* args, PyObject* kwargs) {
  static const Signature sig{"setUseGlobalToken", {{"val", K::Bool}}};
  return invoke(sig, args, kwargs, [](const Arguments& a) { setUseGlobalToken(a.flag(0)); });
}

PyObject* pyDispatchCommandLineArg(PyObject*, PyObject* args, PyObject* kwargs) {
  static const Signature sig{"dispatchCommandLineArg", {{"escapedArgv", K::Str}}};
  return invokeText(sig, args, kwargs,
                    [](const Arguments& a) { return dispatchCommandLineArg(a.text(0)); });
}

PyObject* pyReadAndParseJsonCmdFile(PyObject*, PyObject* args, PyObject* kwargs) {
  static const Signature sig{"readAndParseJsonCmdFile", {{"filename", K::Str}}};
  return invoke(sig, args, kwargs, [](const Arguments& a) { readAndParseJsonCmdFile(a.text(0)); });
}

PyObject* pyRun(PyObject*, PyObject* args, PyObject* kwargs) {
  static const Signature sig{"run", {}};
  return invokeLoop(sig, args, kwargs, [](const Arguments&) { run(); });
}

PyObject* pyStartHttpServer(PyObject*, PyObject* args, PyObject* kwargs) {
  static const Signature sig{
      "startHttpServer", {setting::indexHtmlFile, setting::port, setting::bindAddr, setting::run}};
  return invokeLoop(sig, args, kwargs, [](const Arguments& a) {
    startHttpServer(a.text(0), a.integer(1), a.text(2), a.flag(3));
  });
}

PyObject* pyStopHttpServer(PyObject*, PyObject* args, PyObject* kwargs) {
  static const Signature sig{"stopHttpServer", {}};
  return invoke(sig, args, kwargs, [](const Arguments&) { stopHttpServer(); });
}

PyObject* pyStop(PyObject*, PyObject* args, PyObject* kwargs) {
  static const Signature sig{"stop", {}};
  return invoke(sig, args, kwargs, [](const Arguments&) { stop(); });
}

PyObject* pyStartDesktop(PyObject*, PyObject* args, PyObject* kwargs) {
  static const Signature sig{"startDesktop",
                             {setting::indexHtmlFile, setting::title, setting::width,
                              setting::height, setting::resizable, setting::debug, setting::run}};
  return invokeLoop(sig, args, kwargs, [](const Arguments& a) {
    startDesktop(a.text(0), a.text(1), a.integer(2), a.integer(3), a.flag(4), a.flag(5), a.flag(6));
  });
}

void startWith(const Arguments& a) {
  start(a.text(0), a.integer(1), a.text(2), a.text(3), a.integer(4), a.integer(5), a.flag(6),
        a.flag(7), a.flag(8));
}

PyObject* pyStart(PyObject*, PyObject* args, PyObject* kwargs) {
  static const Signature sig{"start",
                             {setting::indexHtmlFile, setting::port, setting::bindAddr,
                              setting::title, setting::width, setting::height, setting::resizable,
                              setting::debug, setting::run}};
  return invokeLoop(sig, args, kwargs, startWith);
}

PyObject* pyInit(PyObject*, PyObject* args, PyObject* kwargs) {
  static const Param runOff{"run", K::Bool, [] { return flagValue(false); }};
  static const Signature sig{"init",
                             {setting::indexHtmlFile, setting::port, setting::bindAddr,
                              setting::title, setting::width, setting::height, setting::resizable,
                              setting::debug, runOff}};
  return invokeLoop(sig, args, kwargs, [](const Arguments& a) {
    init(a.text(0), a.integer(1), a.text(2), a.text(3), a.integer(4), a.integer(5), a.flag(6),
         a.flag(7), a.flag(8));
  });
}

PyObject* pyEnableStorage(PyObject*, PyObject* args, PyObject* kwargs) {
  static const Signature sig{"enableStorage",
                             {{"storageFile", K::Str, [] { return textValue(""); }}}};
  return invoke(sig, args, kwargs, [](const Arguments& a) { enableStorage(a.text(0)); });
}

PyObject* pySetLogLevel(PyObject*, PyObject* args, PyObject* kwargs) {
  static const Signature sig{"setLogLevel", {{"level", K::Int}}};
  return invoke(sig, args, kwargs, [](const Arguments& a) { setLogLevel(a.integer(0)); });
}

PyMethodDef methods[] = {
    method("setUseServer", pySetUseServer, "If true, use Http Server instead of Webview."),
    method("callJs", pyCallJs),
    method("add", pyAdd),
    method("addRequest", pyAddRequest, "deprecated: \"use 'add' instead\"."),
    method("enableRequestLogger", pyEnableRequestLogger,
           "Start to log all requests with content, even passwords, into file \"requests.log\".\n"
           "The file can be used for automated tests, to archive and replay all actions."),
    method("disableRequestLogger", pyDisableRequestLogger,
           "Will stop to log to \"requests.log\" (default)"),
    method("setUseGlobalToken", pySetUseGlobalToken,
           "The global token is a weak session-free CSRF check. Still much better than no CSRF "
           "protection.\nPer default enabled in release mode.\nIf false, deactivate global token in "
           "release mode."),
    method("dispatchCommandLineArg", pyDispatchCommandLineArg,
           "Will handle previously logged request json and forward those to registered functions."),
    method("readAndParseJsonCmdFile", pyReadAndParseJsonCmdFile,
           "Will open, parse a file of previously logged requests and re-runs those requests."),
    method("run", pyRun, "You need to use this function if you started tilvane with start(run=false)"),
    method("startHttpServer", pyStartHttpServer,
           "Start Http server in blocking mode. indexHtmlFile will displayed for \"/\".\nFiles in "
           "parent folder or sub folders may be accessed without further check. Will run forever."),
    method("stopHttpServer", pyStopHttpServer, "Will stop the Http server async - will not wait for stop"),
    method("stop", pyStop, "Will stop the Http server - will not wait for stop"),
    method("startDesktop", pyStartDesktop,
           "Will start Webview Desktop UI to display the index.hmtl file in blocking mode."),
    method("start", pyStart,
           "Tries to automatically select the Http server in debug mode or when no UI available\nand "
           "the Webview Desktop App in Release mode, if UI available.\nThe debug mode information "
           "will not be available for python or dll."),
    method("init", pyInit),
    method("enableStorage", pyEnableStorage,
           "enableStorage(storageFile='')\n--\n\n"
           "Offers the page the requests \"getStoredVal\" and \"setStoredVal\": a table of text\n"
           "values kept in the JSON file storageFile, read now and rewritten on every change.\n"
           "An empty name keeps the current file (\"storage.json\" in the working directory)."),
    method("setLogLevel", pySetLogLevel,
           "setLogLevel(level)\n--\n\n"
           "Sets the global log filter: only records of this level or above are written.\n"
           "0 all (default), 1 debug, 2 info, 3 notice, 4 warn, 5 error, 6 fatal, 7 none."),
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef moduleDef = {PyModuleDef_HEAD_INIT, "tilvane", "", -1, methods,
                         nullptr,               nullptr,   nullptr, nullptr};

}  // namespace

}  // namespace tilvane::python

PyMODINIT_FUNC PyInit_tilvane(void) {
  return tilvane::python::createModule(&tilvane::python::moduleDef, true);
}
