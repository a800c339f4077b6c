#include "pyApi.hpp"

#include <dlfcn.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <thread>
#include <initializer_list>

namespace tilvane::python {

namespace {
std::atomic<bool> ending{false};
// The thread that ran the exit hook: the one that goes on to finalise.
std::atomic<std::thread::id> endingThread{};

std::mutex callsMutex;
std::condition_variable callsDone;
int callsInProgress = 0;
}  // namespace

HandlerCall::HandlerCall() {
  std::lock_guard lock(callsMutex);
  ++callsInProgress;
}

HandlerCall::~HandlerCall() {
  std::lock_guard lock(callsMutex);
  if (--callsInProgress == 0) callsDone.notify_all();
}

void waitForHandlerCalls(double seconds) {
  GilRelease released;
  std::unique_lock lock(callsMutex);
  callsDone.wait_for(lock, std::chrono::duration<double>(seconds), [] { return callsInProgress == 0; });
}

bool interpreterEnding() { return ending.load(); }

namespace {

using Query = int (*)();

// Functions of the running interpreter outside the stable ABI; the first
// name found is used (Py_IsFinalizing is public from Python 3.13 on).
Query find(std::initializer_list<const char*> names) {
  for (const char* name : names)
    if (void* found = dlsym(RTLD_DEFAULT, name)) return reinterpret_cast<Query>(found);
  return nullptr;
}

}  // namespace

void parkIfFinalizing() {
  static const Query isFinalizing = find({"Py_IsFinalizing", "_Py_IsFinalizing"});
  static const Query holdsGil = find({"PyGILState_Check"});
  if (!isFinalizing || !isFinalizing() || (holdsGil && holdsGil())) return;
  if (interpreterEnding() && endingThread.load() == std::this_thread::get_id()) return;
  for (;;) pause();
}
void markInterpreterEnding() {
  endingThread.store(std::this_thread::get_id());
  ending.store(true);
}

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
