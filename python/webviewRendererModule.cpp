// The module "webviewRenderer": the window operations of desktop mode. They
// are safe without a window: dialogs then return "", the rest do nothing.
#include "pyModule.hpp"

namespace tilvane::python {

namespace {

using K = Kind;

const Signature selectFolderDialogSig{"selectFolderDialog", {{"title", K::Str}}};
// The empty text given without a window is an ordinary result, not an error, so a Python caller
// has to test for it before using the result as a path.
PyObject* pySelectFolderDialog(PyObject*, PyObject* args, PyObject* kwargs) {
  return invokeText(selectFolderDialogSig, args, kwargs,
                    [](const Arguments& a) { return selectFolderDialog(a.text(0)); });
}

// title has no default, so it must be passed even when no window exists to show it.
const Signature selectFileDialogSig{"selectFileDialog", {{"title", K::Str}}};
PyObject* pySelectFileDialog(PyObject*, PyObject* args, PyObject* kwargs) {
  return invokeText(selectFileDialogSig, args, kwargs,
                    [](const Arguments& a) { return selectFileDialog(a.text(0)); });
}

const Signature setIconSig{"setIcon", {{"icon", K::Str}}};
PyObject* pySetIcon(PyObject*, PyObject* args, PyObject* kwargs) {
  return invoke(setIconSig, args, kwargs, [](const Arguments& a) { setIcon(a.text(0)); });
}

const Signature stopDesktopSig{"stopDesktop", {}};
PyObject* pyStopDesktop(PyObject*, PyObject* args, PyObject* kwargs) {
  return invoke(stopDesktopSig, args, kwargs, [](const Arguments&) { stopDesktop(); });
}

const Signature setBorderlessSig{"setBorderless",
                                 {{"decorated", K::Bool, [] { return flagValue(false); }, "False"}}};
PyObject* pySetBorderless(PyObject*, PyObject* args, PyObject* kwargs) {
  return invoke(setBorderlessSig, args, kwargs,
                [](const Arguments& a) { setBorderless(a.flag(0)); });
}

// Calling this without an argument turns full screen on: the default function yields true and
// flag(0) reads it. The text "True" states the same default in Python spelling and has to change
// along with the function.
const Signature setFullscreenSig{"setFullscreen",
                                 {{"fullScreen", K::Bool, [] { return flagValue(true); }, "True"}}};
PyObject* pySetFullscreen(PyObject*, PyObject* args, PyObject* kwargs) {
  return invoke(setFullscreenSig, args, kwargs,
                [](const Arguments& a) { setFullscreen(a.flag(0)); });
}

// Channels are K::Byte read with byte(), while sizes are K::Int read with integer(); kind and
// accessor must change together. No channel has a default, alpha included: setColor(255, 128, 0,
// 200) gives byte(0) = 255, byte(1) = 128, byte(2) = 0 and byte(3) = 200.
const Signature setColorSig{"setColor",
                            {{"r", K::Byte}, {"g", K::Byte}, {"b", K::Byte}, {"alpha", K::Byte}}};
PyObject* pySetColor(PyObject*, PyObject* args, PyObject* kwargs) {
  return invoke(setColorSig, args, kwargs,
                [](const Arguments& a) { setColor(a.byte(0), a.byte(1), a.byte(2), a.byte(3)); });
}

// Both sizes are required, width first: setMaxSize(1280, 720) arrives as integer(0) = 1280 and
// integer(1) = 720.
const Signature setMaxSizeSig{"setMaxSize", {{"width", K::Int}, {"height", K::Int}}};
PyObject* pySetMaxSize(PyObject*, PyObject* args, PyObject* kwargs) {
  return invoke(setMaxSizeSig, args, kwargs,
                [](const Arguments& a) { setMaxSize(a.integer(0), a.integer(1)); });
}

// The parameters are the same as for setMaxSize, so the compiler would not notice if the two
// signatures were swapped.
const Signature setMinSizeSig{"setMinSize", {{"width", K::Int}, {"height", K::Int}}};
PyObject* pySetMinSize(PyObject*, PyObject* args, PyObject* kwargs) {
  return invoke(setMinSizeSig, args, kwargs,
                [](const Arguments& a) { setMinSize(a.integer(0), a.integer(1)); });
}

const Signature focusSig{"focus", {{"width", K::Int}, {"height", K::Int}}};
PyObject* pyFocus(PyObject*, PyObject* args, PyObject* kwargs) {
  return invoke(focusSig, args, kwargs,
                [](const Arguments& a) { focus(a.integer(0), a.integer(1)); });
}

// The tilvane module has a table of the same name; the unnamed namespace keeps the two apart if
// both files are linked into one library.
const std::vector<Function> functions = {
    {selectFolderDialogSig, pySelectFolderDialog,
     "Will open a \"sect folder dialog\" if in webview mode and return the selection.\nWill "
     "return emptys string in webserver mode"},
    {selectFileDialogSig, pySelectFileDialog,
     "Will open a \"sect file dialog\" if in webview mode and return the selection.\nWill "
     "return emptys string in webserver mode"},
    {setIconSig, pySetIcon},
    {stopDesktopSig, pyStopDesktop, "Will stop the Desktop app - may trigger application exit."},
    {setBorderlessSig, pySetBorderless,
     "Use gtk mode without borders, only works on linux and only in desktop mode"},
    {setFullscreenSig, pySetFullscreen},
    {setColorSig, pySetColor},
    {setMaxSizeSig, pySetMaxSize},
    {setMinSizeSig, pySetMinSize},
    {focusSig, pyFocus},
};

// The name here has to match the ending of PyInit_webviewRenderer, or import will not find the
// entry point.
PyModuleDef moduleDef = {PyModuleDef_HEAD_INIT, "webviewRenderer", "", -1, nullptr,
                         nullptr,               nullptr,           nullptr, nullptr};

}  // namespace

}  // namespace tilvane::python

PyMODINIT_FUNC PyInit_webviewRenderer(void) {
  using namespace tilvane::python;
  // The using directive also opens the unnamed namespace, which is how moduleDef and functions are
  // found from global scope. The last argument differs from the tilvane module's, so the calls are
  // not interchangeable.
  return createModule(&moduleDef, functions, false);
}
