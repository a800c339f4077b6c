// The one place that includes Python.h. The modules use only the stable ABI
// of Python 3.11, so one build serves every CPython from 3.11 on.
#pragma once

#define PY_SSIZE_T_CLEAN
#ifndef Py_LIMITED_API
#define Py_LIMITED_API 0x030B0000
#endif
#include <Python.h>

#include <memory>
#include <string>

namespace tilvane::python {

// Owns one reference; releases it when it goes out of scope.
class Ref {
 public:
  Ref() = default;
  explicit Ref(PyObject* owned) : p_(owned) {}
  Ref(const Ref&) = delete;
  Ref& operator=(const Ref&) = delete;
  Ref(Ref&& o) noexcept : p_(o.release()) {}
  Ref& operator=(Ref&& o) noexcept {
    reset(o.release());
    return *this;
  }
  ~Ref() { Py_XDECREF(p_); }

  PyObject* get() const { return p_; }
  PyObject** out() { return &p_; }
  explicit operator bool() const { return p_ != nullptr; }
  PyObject* release() {
    PyObject* p = p_;
    p_ = nullptr;
    return p;
  }
  void reset(PyObject* owned = nullptr) {
    Py_XDECREF(p_);
    p_ = owned;
  }

 private:
  PyObject* p_ = nullptr;
};

// Holds the GIL for its lifetime, whichever thread it is on.
class GilHold {
 public:
  GilHold() : state_(PyGILState_Ensure()) {}
  ~GilHold() { PyGILState_Release(state_); }
  GilHold(const GilHold&) = delete;
  GilHold& operator=(const GilHold&) = delete;

 private:
  PyGILState_STATE state_;
};

// Lets other Python threads run for its lifetime: for native work that
// touches no Python object. Code inside that calls Python takes the GIL back
// with GilHold (a handler, the loop's signal check).
class GilRelease {
 public:
  GilRelease() : state_(PyEval_SaveThread()) {}
  ~GilRelease() { PyEval_RestoreThread(state_); }
  GilRelease(const GilRelease&) = delete;
  GilRelease& operator=(const GilRelease&) = delete;

 private:
  PyThreadState* state_;
};

// Set once the interpreter has begun to end (an atexit hook): from then on no
// thread outside Python's own takes the GIL again.
bool interpreterEnding();
void markInterpreterEnding();

// A strong reference that native closures may hold and drop on any thread:
// the last owner takes the GIL to release it. Left behind once the
// interpreter ends (the closure may go at process exit, after finalisation).
std::shared_ptr<PyObject> shareRef(PyObject* borrowed);

// Calls `callable` with `args` and swallows (prints as unraisable) what it
// raises: for callbacks whose caller cannot take an exception.
void callQuietly(PyObject* callable, PyObject* args = nullptr);

// The type's name as Python shows it ("NoneType", "int").
std::string typeName(PyObject* object);

// str() of an object as UTF-8; `fallback` when that fails (the error is cleared).
std::string strOf(PyObject* object, const char* fallback);

}  // namespace tilvane::python
