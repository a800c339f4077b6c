#include "pyLoop.hpp"

namespace tilvane::python {

namespace {

// Guarded by the GIL; never released (the thread may outlive every module).
PyObject* loop = nullptr;
PyObject* loopThread = nullptr;

// How long the atexit hook gives cancelled tasks to end, in seconds.
constexpr double exitGraceSeconds = 1.0;

PyObject* callMethod(PyObject* object, const char* name, PyObject* args = nullptr,
                     PyObject* kwargs = nullptr) {
  Ref method(PyObject_GetAttrString(object, name));
  if (!method) return nullptr;
  Ref empty;
  if (!args) {
    empty.reset(PyTuple_New(0));
    if (!empty) return nullptr;
    args = empty.get();
  }
  return PyObject_Call(method.get(), args, kwargs);
}

// The loop thread's body. A KeyboardInterrupt or SystemExit raised in a task
// leaves run_forever; the loop carries on for the other requests, and an
// interrupt is passed on to the main thread, which it was meant for.
PyObject* runLoop(PyObject*, PyObject*) {
  {
    Ref asyncio(PyImport_ImportModule("asyncio"));
    Ref args(asyncio ? PyTuple_Pack(1, loop) : nullptr);
    Ref set(args ? callMethod(asyncio.get(), "set_event_loop", args.get()) : nullptr);
    if (!set) return nullptr;
  }
  // Nothing of ours is held across run_forever: should the ending
  // interpreter unwind this thread from inside it, nothing is left to
  // release without the GIL.
  for (;;) {
    Ref ran(callMethod(loop, "run_forever"));
    if (ran) break;  // stopped
    if (PyErr_ExceptionMatches(PyExc_KeyboardInterrupt)) {
      PyErr_Clear();
      PyErr_SetInterrupt();
    } else if (PyErr_ExceptionMatches(PyExc_SystemExit)) {
      PyErr_Clear();
    } else {
      PyErr_WriteUnraisable(loop);
    }
    if (interpreterEnding()) break;
  }
  Py_RETURN_NONE;
}

PyMethodDef runLoopDef = {"tilvaneEventLoop", runLoop, METH_NOARGS, nullptr};

PyObject* stopLoop(PyObject*, PyObject*) { return callMethod(loop, "stop"); }
PyMethodDef stopLoopDef = {"stopLoop", stopLoop, METH_VARARGS, nullptr};

// On the loop: cancels every task and stops the loop once they have ended,
// or after the grace time for those that ignore the cancellation.
PyObject* drainLoop(PyObject*, PyObject*) {
  Ref asyncio(PyImport_ImportModule("asyncio"));
  if (!asyncio) return nullptr;
  Ref loopArg(PyTuple_Pack(1, loop));
  Ref tasks(loopArg ? callMethod(asyncio.get(), "all_tasks", loopArg.get()) : nullptr);
  Ref taskTuple(tasks ? PySequence_Tuple(tasks.get()) : nullptr);
  if (!taskTuple) return nullptr;
  for (Py_ssize_t i = 0; i < PyTuple_Size(taskTuple.get()); ++i) {
    Ref cancelled(callMethod(PyTuple_GetItem(taskTuple.get(), i), "cancel"));
    if (!cancelled) PyErr_Clear();
  }
  Ref stopper(PyCFunction_New(&stopLoopDef, nullptr));
  Ref kwargs(Py_BuildValue("{s:O}", "return_exceptions", Py_True));
  Ref gathered(stopper && kwargs ? callMethod(asyncio.get(), "gather", taskTuple.get(), kwargs.get())
                                 : nullptr);
  Ref stopperArg(stopper ? PyTuple_Pack(1, stopper.get()) : nullptr);
  Ref added(gathered && stopperArg ? callMethod(gathered.get(), "add_done_callback", stopperArg.get())
                                   : nullptr);
  if (!added) return nullptr;
  Ref later(Py_BuildValue("(dO)", exitGraceSeconds, stopper.get()));
  return later ? callMethod(loop, "call_later", later.get()) : nullptr;
}

PyMethodDef drainLoopDef = {"drainLoop", drainLoop, METH_NOARGS, nullptr};

// atexit: the requests that still wait are cancelled, and no thread of ours
// takes the GIL again while the interpreter finalises.
PyObject* onInterpreterExit(PyObject*, PyObject*) {
  markInterpreterEnding();
  if (!loop || !loopThread) Py_RETURN_NONE;
  Ref drain(PyCFunction_New(&drainLoopDef, nullptr));
  Ref drainArg(drain ? PyTuple_Pack(1, drain.get()) : nullptr);
  Ref posted(drainArg ? callMethod(loop, "call_soon_threadsafe", drainArg.get()) : nullptr);
  if (!posted) {
    PyErr_WriteUnraisable(loop);
    Py_RETURN_NONE;
  }
  // Joining releases the GIL, so the loop thread can do the work.
  Ref timeout(Py_BuildValue("(d)", exitGraceSeconds * 2));
  Ref joined(timeout ? callMethod(loopThread, "join", timeout.get()) : nullptr);
  if (!joined) PyErr_WriteUnraisable(loopThread);
  Py_RETURN_NONE;
}

PyMethodDef onExitDef = {"tilvaneAtExit", onInterpreterExit, METH_NOARGS, nullptr};

}  // namespace

void watchInterpreterExit() {
  static bool watching = false;
  if (watching) return;
  Ref atexit(PyImport_ImportModule("atexit"));
  Ref hook(atexit ? PyCFunction_New(&onExitDef, nullptr) : nullptr);
  Ref hookArg(hook ? PyTuple_Pack(1, hook.get()) : nullptr);
  Ref registered(hookArg ? callMethod(atexit.get(), "register", hookArg.get()) : nullptr);
  if (!registered) {
    PyErr_WriteUnraisable(nullptr);
    return;
  }
  watching = true;
}

PyObject* eventLoop() {
  if (loop) return loop;
  watchInterpreterExit();
  Ref asyncio(PyImport_ImportModule("asyncio"));
  Ref fresh(asyncio ? callMethod(asyncio.get(), "new_event_loop") : nullptr);
  if (!fresh) return nullptr;
  // The imports may have let another thread make the loop meanwhile.
  if (loop) {
    Ref closed(callMethod(fresh.get(), "close"));
    if (!closed) PyErr_Clear();
    return loop;
  }
  Ref threading(PyImport_ImportModule("threading"));
  Ref runner(threading ? PyCFunction_New(&runLoopDef, nullptr) : nullptr);
  Ref kwargs(runner ? Py_BuildValue("{s:O,s:s,s:O}", "target", runner.get(), "name",
                                    "tilvane-asyncio", "daemon", Py_True)
                    : nullptr);
  Ref threadClass(kwargs ? PyObject_GetAttrString(threading.get(), "Thread") : nullptr);
  Ref noArgs(PyTuple_New(0));
  Ref thread(threadClass && noArgs ? PyObject_Call(threadClass.get(), noArgs.get(), kwargs.get())
                                   : nullptr);
  if (!thread) return nullptr;
  loop = fresh.get();
  Ref started(callMethod(thread.get(), "start"));
  if (!started) {
    loop = nullptr;  // left unclosed: closing it now would hide the error
    return nullptr;
  }
  fresh.release();
  loopThread = thread.release();
  return loop;
}

}  // namespace tilvane::python
