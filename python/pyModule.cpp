#include "pyModule.hpp"

namespace tilvane::python {

PyObject* createModule(PyModuleDef* definition, bool namedKinds) {
  Ref module(PyModule_Create2(definition, PYTHON_ABI_VERSION));
  if (!module || !addExceptionClasses(module.get(), namedKinds)) return nullptr;
  return module.release();
}

namespace {

void checkSignals() {
  GilHold gil;
  if (PyErr_CheckSignals() != 0) throw PythonErrorSet{};
}

struct LoopCheckScope {
  LoopCheckScope() { setLoopCheck(checkSignals); }
  ~LoopCheckScope() { setLoopCheck({}); }
  LoopCheckScope(const LoopCheckScope&) = delete;
  LoopCheckScope& operator=(const LoopCheckScope&) = delete;
};

}  // namespace

PyObject* invoke(const Signature& signature, PyObject* args, PyObject* kwargs, Body body) {
  Arguments converted;
  if (!parseArguments(signature, args, kwargs, converted)) return nullptr;
  return callNative([&] {
    GilRelease released;
    body(converted);
  });
}

PyObject* invokeText(const Signature& signature, PyObject* args, PyObject* kwargs, TextBody body) {
  Arguments converted;
  if (!parseArguments(signature, args, kwargs, converted)) return nullptr;
  std::string result;
  Ref none(callNative([&] {
    GilRelease released;
    result = body(converted);
  }));
  return none ? toPython(result) : nullptr;
}

PyObject* invokeHoldingGil(const Signature& signature, PyObject* args, PyObject* kwargs,
                           Body body) {
  Arguments converted;
  if (!parseArguments(signature, args, kwargs, converted)) return nullptr;
  return callNative([&] { body(converted); });
}

PyObject* invokeLoop(const Signature& signature, PyObject* args, PyObject* kwargs, Body body) {
  Arguments converted;
  if (!parseArguments(signature, args, kwargs, converted)) return nullptr;
  return callNative([&] {
    LoopCheckScope scope;
    GilRelease released;
    body(converted);
  });
}

}  // namespace tilvane::python
