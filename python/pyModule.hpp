// What the two module files share: method entries, module creation and the
// settings that serve as defaults.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "pyApi.hpp"
#include "pyArgs.hpp"
#include "pyErrors.hpp"
#include "tilvane/tilvane.hpp"

namespace tilvane::python {

using Wrapper = PyObject* (*)(PyObject* self, PyObject* args, PyObject* kwargs);

// One module function: its parameters, its wrapper and its docstring (none
// when null).
struct Function {
  const Signature& signature;
  Wrapper wrapper;
  const char* doc = nullptr;
};

// Creates the module with `functions` as its methods, in this order, and
// adds the exception classes to it. Each docstring starts with the
// signature line from which help() and inspect read the parameters; Python
// leaves that line out of __doc__, so the docstrings read as written.
PyObject* createModule(PyModuleDef* definition, const std::vector<Function>& functions,
                       bool namedKinds);

using Body = void (*)(const Arguments& args);
using TextBody = std::string (*)(const Arguments& args);

// Checks and converts the arguments, runs `body` and converts its result:
// the three steps of every module function. Null with an exception set when
// the arguments are refused (nothing runs) or the operation fails. `body`
// runs without the GIL, so other Python threads go on meanwhile; it must not
// touch Python objects (handlers it reaches take the GIL themselves).
PyObject* invoke(const Signature& signature, PyObject* args, PyObject* kwargs, Body body);
PyObject* invokeText(const Signature& signature, PyObject* args, PyObject* kwargs, TextBody body);

// As invoke, with the GIL held throughout: for a body that keeps a Python
// object (a handler being registered).
PyObject* invokeHoldingGil(const Signature& signature, PyObject* args, PyObject* kwargs, Body body);

// The same for an operation that may enter the server or GUI loop: between
// loop passes a pending signal is looked at, so that Ctrl-C raises
// KeyboardInterrupt out of the call instead of going unseen.
PyObject* invokeLoop(const Signature& signature, PyObject* args, PyObject* kwargs, Body body);

// Parameters whose default is the setting of the same name at call time.
namespace setting {
const Param indexHtmlFile{"indexHtmlFile", Kind::Str,
                          [] { return textValue(tilvaneSettings.indexHtmlFile); }};
const Param port{"port", Kind::Int, [] { return integerValue(tilvaneSettings.port); }};
const Param bindAddr{"bindAddr", Kind::Str, [] { return textValue(tilvaneSettings.bindAddr); }};
const Param title{"title", Kind::Str, [] { return textValue(tilvaneSettings.title); }};
const Param width{"width", Kind::Int, [] { return integerValue(tilvaneSettings.width); }};
const Param height{"height", Kind::Int, [] { return integerValue(tilvaneSettings.height); }};
const Param resizable{"resizable", Kind::Bool, [] { return flagValue(tilvaneSettings.resizable); }};
const Param debug{"debug", Kind::Bool, [] { return flagValue(tilvaneSettings.debug); }};
const Param run{"run", Kind::Bool, [] { return flagValue(tilvaneSettings.run); }};
}  // namespace setting

}  // namespace tilvane::python
