// The module "webviewRenderer": the window operations of desktop mode. They
// are safe without a window: dialogs then return "", the rest do nothing.
#include "pyModule.hpp"

namespace tilvane::python {

namespace {

using K = Kind;

PyObject* pySelectFolderDialog(PyObject*, PyObject* args, PyObject* kwargs) {
  static const Signature sig{"selectFolderDialog", {{"title", K::Str}}};
  return invokeText(sig, args, kwargs, [](const Arguments& a) { return selectFolderDialog(a.text(0)); });
}

PyObject* pySelectFileDialog(PyObject*, PyObject* args, PyObject* kwargs) {
  static const Signature sig{"selectFileDialog", {{"title", K::Str}}};
  return invokeText(sig, args, kwargs, [](const Arguments& a) { return selectFileDialog(a.text(0)); });
}

PyObject* pySetIcon(PyObject*, PyObject* args, PyObject* kwargs) {
  static const Signature sig{"setIcon", {{"icon", K::Str}}};
  return invoke(sig, args, kwargs, [](const Arguments& a) { setIcon(a.text(0)); });
}

PyObject* pyStopDesktop(PyObject*, PyObject* args, PyObject* kwargs) {
  static const Signature sig{"stopDesktop", {}};
  return invoke(sig, args, kwargs, [](const Arguments&) { stopDesktop(); });
}

PyObject* pySetBorderless(PyObject*, PyObject* args, PyObject* kwargs) {
  static const Signature sig{"setBorderless",
                             {{"decorated", K::Bool, [] { return flagValue(false); }}}};
  return invoke(sig, args, kwargs, [](const Arguments& a) { setBorderless(a.flag(0)); });
}

PyObject* pySetFullscreen(PyObject*, PyObject* args, PyObject* kwargs) {
  static const Signature sig{"setFullscreen",
                             {{"fullScreen", K::Bool, [] { return flagValue(true); }}}};
  return invoke(sig, args, kwargs, [](const Arguments& a) { setFullscreen(a.flag(0)); });
}

PyObject* pySetColor(PyObject*, PyObject* args, PyObject* kwargs) {
  static const Signature sig{"setColor",
                             {{"r", K::Byte}, {"g", K::Byte}, {"b", K::Byte}, {"alpha", K::Byte}}};
  return invoke(sig, args, kwargs,
                [](const Arguments& a) { setColor(a.byte(0), a.byte(1), a.byte(2), a.byte(3)); });
}

PyObject* pySetMaxSize(PyObject*, PyObject* args, PyObject* kwargs) {
  static const Signature sig{"setMaxSize", {{"width", K::Int}, {"height", K::Int}}};
  return invoke(sig, args, kwargs, [](const Arguments& a) { setMaxSize(a.integer(0), a.integer(1)); });
}

PyObject* pySetMinSize(PyObject*, PyObject* args, PyObject* kwargs) {
  static const Signature sig{"setMinSize", {{"width", K::Int}, {"height", K::Int}}};
  return invoke(sig, args, kwargs, [](const Arguments& a) { setMinSize(a.integer(0), a.integer(1)); });
}

PyObject* pyFocus(PyObject*, PyObject* args, PyObject* kwargs) {
  static const Signature sig{"focus", {{"width", K::Int}, {"height", K::Int}}};
  return invoke(sig, args, kwargs, [](const Arguments& a) { focus(a.integer(0), a.integer(1)); });
}

PyMethodDef methods[] = {
    method("selectFolderDialog", pySelectFolderDialog,
           "Will open a \"sect folder dialog\" if in webview mode and return the selection.\nWill "
           "return emptys string in webserver mode"),
    method("selectFileDialog", pySelectFileDialog,
           "Will open a \"sect file dialog\" if in webview mode and return the selection.\nWill "
           "return emptys string in webserver mode"),
    method("setIcon", pySetIcon),
    method("stopDesktop", pyStopDesktop, "Will stop the Desktop app - may trigger application exit."),
    method("setBorderless", pySetBorderless,
           "Use gtk mode without borders, only works on linux and only in desktop mode"),
    method("setFullscreen", pySetFullscreen),
    method("setColor", pySetColor),
    method("setMaxSize", pySetMaxSize),
    method("setMinSize", pySetMinSize),
    method("focus", pyFocus),
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef moduleDef = {PyModuleDef_HEAD_INIT, "webviewRenderer", "", -1, methods,
                         nullptr,               nullptr,           nullptr, nullptr};

}  // namespace

}  // namespace tilvane::python

PyMODINIT_FUNC PyInit_webviewRenderer(void) {
  return tilvane::python::createModule(&tilvane::python::moduleDef, false);
}
