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

// Once the interpreter finalises, a thread other than the finalising one
// that takes the GIL is ended from inside CPython (pthread_exit), which
// aborts the process when it unwinds through a native frame that cannot be
// unwound (a destructor, a noexcept function). Such a thread, one that does
// not hold the GIL and does not finalise, waits here instead until the
// process exits. No-op otherwise.
void parkIfFinalizing();

// Holds the GIL for its lifetime, whichever thread it is on.
class GilHold {
 public:
  GilHold() : state_(ensure()) {}
  ~GilHold() { PyGILState_Release(state_); }
  GilHold(const GilHold&) = delete;
  GilHold& operator=(const GilHold&) = delete;

  static PyGILState_STATE ensure() {
    parkIfFinalizing();
    return PyGILState_Ensure();
  }

 private:
  PyGILState_STATE state_;
};

// Lets other Python threads run for its lifetime: for native work that
// touches no Python object. Code inside that calls Python takes the GIL back
// with GilHold (a handler, the loop's signal check).
class GilRelease {
 public:
  GilRelease() : state_(PyEval_SaveThread()) {}
  ~GilRelease() {
    parkIfFinalizing();
    PyEval_RestoreThread(state_);
  }
  GilRelease(const GilRelease&) = delete;
  GilRelease& operator=(const GilRelease&) = delete;

 private:
  PyThreadState* state_;
};

// Set once the interpreter has begun to end (the exit hook, on the thread
// that then finalises): from then on no thread outside Python's own takes
// the GIL again.
bool interpreterEnding();
void markInterpreterEnding();

// Counts a handler call in progress for waitForHandlerCalls.
class HandlerCall {
 public:
  HandlerCall();
  ~HandlerCall();
  HandlerCall(const HandlerCall&) = delete;
  HandlerCall& operator=(const HandlerCall&) = delete;
};

// Waits, without the GIL, at most `seconds` until no handler call is in
// progress; called when the interpreter begins to end, so that a handler
// still running on another thread finishes before finalisation ends that
// thread from inside Python. GIL held.
void waitForHandlerCalls(double seconds);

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
