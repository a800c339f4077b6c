/*
 * Gives the bindings their common helpers over the C API: a process-wide shutdown flag, references
 * that native code can share, calls that report errors instead of raising them, and text for
 * messages. The deleter made by shareRef reads the flag before it asks for the GIL.
 */
#include "pyApi.hpp"

#include <atomic>
#include <cstddef>

namespace tilvane::python {

namespace {
std::atomic<bool> ending{false};
}  // namespace

bool interpreterEnding() { return ending.load(); }
void markInterpreterEnding() { ending.store(true); }

// The caller must hold the GIL, because the count is raised here without taking it.
std::shared_ptr<PyObject> shareRef(PyObject* borrowed) {
  Py_INCREF(borrowed);
  return std::shared_ptr<PyObject>(borrowed, [](PyObject* object) {
    if (!Py_IsInitialized() || interpreterEnding()) return;
    GilHold gil;
    Py_DECREF(object);
  });
}

void callQuietly(PyObject* callable, PyObject* args) {
  Ref none;
  if (!args) {
    none.reset(PyTuple_New(0));
    args = none.get();
  }
  // If the empty tuple could not be made, its pending error is reported below like one from the
  // call.
  Ref result(args ? PyObject_Call(callable, args, nullptr) : nullptr);
  if (!result) PyErr_WriteUnraisable(callable);
}

std::string typeName(PyObject* object) {
  Ref name(PyType_GetName(Py_TYPE(object)));
  if (!name) {
    PyErr_Clear();
    return "?";
  }
  Py_ssize_t size = 0;
  const char* utf8 = PyUnicode_AsUTF8AndSize(name.get(), &size);
  if (!utf8) {
    PyErr_Clear();
    return "?";
  }
  return std::string(utf8, static_cast<std::size_t>(size));
}

std::string strOf(PyObject* object, const char* fallback) {
  Ref text(PyObject_Str(object));
  if (text) {
    Py_ssize_t size = 0;
    if (const char* utf8 = PyUnicode_AsUTF8AndSize(text.get(), &size))
      return std::string(utf8, static_cast<std::size_t>(size));
  }
  PyErr_Clear();
  return fallback;
}

}  // namespace tilvane::python
