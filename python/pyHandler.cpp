#include "pyHandler.hpp"

#include <memory>

#include "pyArgs.hpp"
#include "pyErrors.hpp"

namespace tilvane::python {

namespace {

// Entries outlive the interpreter (the registry is released at process
// exit); after finalisation the reference is simply left behind.
void releaseCallable(PyObject* callable) {
  if (!Py_IsInitialized()) return;
  GilHold gil;
  Py_DECREF(callable);
}

PyObject* argumentOf(const Json& value) {
  PyObject* arg = toPython(parseAny(value));
  if (!arg) throwFetchedPythonError();
  return arg;
}

// An array gives one argument per element, null none, anything else one.
Ref argumentsOf(const Json& values) {
  const Py_ssize_t count = values.is_array()  ? static_cast<Py_ssize_t>(values.size())
                           : values.is_null() ? 0
                                              : 1;
  Ref tuple(PyTuple_New(count));
  if (!tuple) throwFetchedPythonError();
  if (values.is_array()) {
    Py_ssize_t i = 0;
    for (const auto& element : values) PyTuple_SetItem(tuple.get(), i++, argumentOf(element));
  } else if (count == 1) {
    PyTuple_SetItem(tuple.get(), 0, argumentOf(values));
  }
  return tuple;
}

std::string call(PyObject* callable, const Json& values) {
  if (!Py_IsInitialized()) throw PythonHandlerError("the Python interpreter has ended");
  GilHold gil;
  Ref args = argumentsOf(values);
  Ref result(PyObject_Call(callable, args.get(), nullptr));
  if (!result) throwFetchedPythonError();
  if (auto text = textOf(result.get())) return std::move(*text);
  throw PythonHandlerError("Can't convert python obj of type '" + typeName(result.get()) +
                           "' to string");
}

}  // namespace

JsonHandler pythonHandler(PyObject* callable) {
  Py_INCREF(callable);
  std::shared_ptr<PyObject> held(callable, releaseCallable);
  return [held](const Json& values) { return call(held.get(), values); };
}

}  // namespace tilvane::python
