// Errors across the Python boundary, both ways: native errors become Python
// exceptions (a class per native kind, all deriving from TilvaneException),
// Python exceptions raised in handlers become native errors.
#pragma once

#include <exception>
#include <stdexcept>
#include <utility>

#include "pyApi.hpp"

namespace tilvane::python {

// Thrown through native code when a Python error is already set (a signal
// seen by the loop check); the wrapper returns it to Python as it is. It is
// no std::exception, so no native handler of generic errors takes it.
struct PythonErrorSet {};

// A Python handler failed, or answered with something that is not text. Of
// none of the library's named kinds, so renderers answer it as generic.
struct PythonHandlerError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Adds TilvaneException (and, with `namedKinds`, the classes of the library's
// three named error kinds) to a module being created. False with an error set.
bool addExceptionClasses(PyObject* module, bool namedKinds);

// Sets the Python exception for the native error being handled (call inside
// a catch block) and returns null.
PyObject* raiseCurrentNativeError();

// Runs a native operation; returns None, or null with an exception set.
template <class Operation>
PyObject* callNative(Operation&& operation) {
  try {
    std::forward<Operation>(operation)();
  } catch (const PythonErrorSet&) {
    return nullptr;
  } catch (...) {
    return raiseCurrentNativeError();
  }
  Py_RETURN_NONE;
}

// Fetches the Python error set by a failed call into Python and throws it as
// a native error: KeyError as the JSON missing-key kind, anything else as a
// generic error. The message is "<class '...'>: " and str() of the value.
[[noreturn]] void throwFetchedPythonError();

}  // namespace tilvane::python
