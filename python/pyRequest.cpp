#include "pyRequest.hpp"

#include <cxxabi.h>

#include <exception>
#include <optional>
#include <utility>
#include <vector>

#include "pyErrors.hpp"
#include "pyLoop.hpp"

namespace tilvane::python {

namespace {

PyObject* callMethod(PyObject* object, const char* name, PyObject* arg = nullptr) {
  Ref method(PyObject_GetAttrString(object, name));
  if (!method) return nullptr;
  Ref args(arg ? PyTuple_Pack(1, arg) : PyTuple_New(0));
  return args ? PyObject_Call(method.get(), args.get(), nullptr) : nullptr;
}

PyObject* callWith(PyObject* callable, PyObject* arg) {
  Ref args(PyTuple_Pack(1, arg));
  return args ? PyObject_Call(callable, args.get(), nullptr) : nullptr;
}

PyObject* moduleAttribute(const char* module, const char* name) {
  Ref imported(PyImport_ImportModule(module));
  return imported ? PyObject_GetAttrString(imported.get(), name) : nullptr;
}

// A module attribute looked up once and kept (borrowed). Guarded by the GIL
// alone, not by a static's guard: an import may let another thread in, and
// that thread must not block while holding the GIL.
PyObject* cached(PyObject*& slot, const char* module, const char* name) {
  if (slot) return slot;
  PyObject* found = moduleAttribute(module, name);
  if (!found) return nullptr;
  if (slot)
    Py_DECREF(found);
  else
    slot = found;
  return slot;
}

PyObject* jsonDumps = nullptr;
PyObject* contextVarClass = nullptr;
PyObject* copyContext = nullptr;
PyObject* ensureFuture = nullptr;
PyObject* futureClass = nullptr;
PyObject* isAwaitableCheck = nullptr;

// What cancels a request's pending work, and the callbacks that want to hear
// of the cancellation. Guarded by the GIL; shared by the Request object and
// the reply's cancel callback, so that neither holds the other.
struct Waiting {
  PyObject* task = nullptr;  // Future or Task being waited for
  bool onLoop = false;       // a Task of the event loop (cancelled there)
  bool cancelled = false;    // the cancel callback has run
  std::vector<PyObject*> callbacks;

  Waiting() = default;
  Waiting(const Waiting&) = delete;
  Waiting& operator=(const Waiting&) = delete;
  ~Waiting() {
    if (!Py_IsInitialized() || interpreterEnding()) return;
    GilHold gil;
    finish();
  }

  void setTask(PyObject* t, bool loop) {
    Py_XINCREF(t);
    PyObject* old = task;
    task = t;
    Py_XDECREF(old);
    onLoop = loop;
  }

  // The work has settled the reply: what it held is not needed any more.
  void finish() {
    Py_CLEAR(task);
    for (PyObject* cb : callbacks) Py_DECREF(cb);
    callbacks.clear();
  }

  void cancelTask() {
    if (!task) return;  // not started yet: the starter sees `cancelled`
    Ref done(onLoop ? [&] {
      Ref cancel(PyObject_GetAttrString(task, "cancel"));
      return Ref(cancel ? callMethod(eventLoop(), "call_soon_threadsafe", cancel.get()) : nullptr);
    }()
                    : Ref(callMethod(task, "cancel")));
    if (!done) PyErr_WriteUnraisable(task);
  }

  // Runs on the cancelling thread, once.
  void cancel() {
    cancelled = true;
    cancelTask();
    std::vector<PyObject*> pending = std::move(callbacks);
    callbacks.clear();
    for (PyObject* cb : pending) {
      callQuietly(cb);
      Py_DECREF(cb);
    }
  }
};

// ---------------------------------------------------------------------------
// Request
//
// The reply's operations are called with the GIL held: they take only the
// reply's own short locks and hand the outcome or progress to a receiver
// that posts it to its loop, so nothing waits there. Giving the GIL up
// around each would cost a handover to any busy Python thread (up to its
// switch interval) several times per request. The one native callback that
// takes the GIL, the cancel callback below, is called outside those locks.

struct RequestObject {
  PyObject_HEAD
  Reply* reply;
  std::shared_ptr<Waiting>* waiting;
};

PyObject* requestType = nullptr;

RequestObject* asRequest(PyObject* object) { return reinterpret_cast<RequestObject*>(object); }

void requestDealloc(PyObject* self) {
  RequestObject* request = asRequest(self);
  if (request->reply->settled() || interpreterEnding()) {
    delete request->reply;
  } else {
    // Dropping the last handle of an unsettled reply rejects it and logs
    // that: output that may wait, so not with the GIL held.
    GilRelease released;
    delete request->reply;
  }
  delete request->waiting;
  PyTypeObject* type = Py_TYPE(self);
  auto free = reinterpret_cast<freefunc>(PyType_GetSlot(type, Py_tp_free));
  free(self);
  Py_DECREF(type);
}

PyObject* newRequest(const Reply& reply) {
  auto* type = reinterpret_cast<PyTypeObject*>(requestType);
  auto alloc = reinterpret_cast<allocfunc>(PyType_GetSlot(type, Py_tp_alloc));
  PyObject* self = alloc(type, 0);
  if (!self) return nullptr;
  auto waiting = std::make_shared<Waiting>();
  asRequest(self)->reply = new Reply(reply);
  asRequest(self)->waiting = new std::shared_ptr<Waiting>(waiting);
  reply.onCancel([waiting] {
    if (!Py_IsInitialized() || interpreterEnding()) return;
    GilHold gil;
    waiting->cancel();
  });
  return self;
}

PyObject* requestProgress(PyObject* self, PyObject* value) {
  PyObject* dumps = cached(jsonDumps, "json", "dumps");
  if (!dumps) return nullptr;
  Ref args(PyTuple_Pack(1, value));
  Ref kwargs(Py_BuildValue("{s:O}", "allow_nan", Py_False));
  Ref text(args && kwargs ? PyObject_Call(dumps, args.get(), kwargs.get()) : nullptr);
  if (!text) return nullptr;
  const auto utf8 = textOf(text.get());
  if (!utf8) {
    PyErr_SetString(PyExc_ValueError, "progress() takes a value that JSON can hold");
    return nullptr;
  }
  Json parsed;
  try {
    parsed = Json::parse(*utf8);
  } catch (const std::exception& e) {
    PyErr_SetString(PyExc_ValueError, e.what());
    return nullptr;
  }
  asRequest(self)->reply->progress(parsed);
  Py_RETURN_NONE;
}

PyObject* requestCancelled(PyObject* self, PyObject*) {
  return PyBool_FromLong(asRequest(self)->reply->cancelled());
}

PyObject* requestOnCancel(PyObject* self, PyObject* callback) {
  Waiting& waiting = **asRequest(self)->waiting;
  if (waiting.cancelled) {
    callQuietly(callback);
    Py_RETURN_NONE;
  }
  Py_INCREF(callback);
  waiting.callbacks.push_back(callback);
  Py_RETURN_NONE;
}

PyObject* requestName(PyObject* self, void*) { return toPython(asRequest(self)->reply->request()); }

PyMethodDef requestMethods[] = {
    {"progress", requestProgress, METH_O,
     "progress(value)\n--\n\nReports progress of this request to the page: any value JSON can "
     "hold,\nas often as needed before the handler answers. Values arrive in call order;\n"
     "after the answer they are ignored. From any thread."},
    {"cancelled", requestCancelled, METH_NOARGS,
     "cancelled()\n--\n\nWhether the page (or a stop) gave this request up: nobody waits for "
     "the answer."},
    {"onCancel", requestOnCancel, METH_O,
     "onCancel(callback)\n--\n\ncallback() runs once when the request is cancelled (at once "
     "when it already\nis), on the cancelling thread. Each call adds one; errors are printed "
     "and\nignored."},
    {nullptr, nullptr, 0, nullptr}};

PyGetSetDef requestGetSet[] = {
    {"name", requestName, nullptr, "The name of the request.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr}};

PyType_Slot requestSlots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(requestDealloc)},
    {Py_tp_methods, requestMethods},
    {Py_tp_getset, requestGetSet},
    {Py_tp_doc, const_cast<char*>(
                    "One request being answered, as tilvane.currentRequest() gives it to its "
                    "handler.\nIt may be kept and used from any thread until the request is "
                    "answered.")},
    {0, nullptr}};

PyType_Spec requestSpec = {"tilvane.Request", sizeof(RequestObject), 0,
                           Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION, requestSlots};

// ---------------------------------------------------------------------------
// The current request of a handler, in a context variable: seen by the
// handler's own code, by a coroutine's task and by nothing else.

PyObject* currentVarSlot = nullptr;

PyObject* currentVar() {
  if (currentVarSlot) return currentVarSlot;
  PyObject* cls = cached(contextVarClass, "contextvars", "ContextVar");
  Ref args(Py_BuildValue("(s)", "tilvane.currentRequest"));
  Ref kwargs(Py_BuildValue("{s:O}", "default", Py_None));
  PyObject* var = cls && args && kwargs ? PyObject_Call(cls, args.get(), kwargs.get()) : nullptr;
  if (var && !currentVarSlot) currentVarSlot = var;
  else Py_XDECREF(var);
  return currentVarSlot;
}

class CurrentRequest {
 public:
  explicit CurrentRequest(PyObject* request) {
    if (PyObject* var = currentVar()) token_.reset(callMethod(var, "set", request));
    if (!token_) throwFetchedPythonError();
  }
  ~CurrentRequest() {
    if (!token_) return;
    Ref reset(callMethod(currentVar(), "reset", token_.get()));
    if (!reset) PyErr_Clear();
  }
  // For a thread that the ending interpreter unwinds: touches nothing.
  void abandon() { token_.release(); }
  CurrentRequest(const CurrentRequest&) = delete;
  CurrentRequest& operator=(const CurrentRequest&) = delete;

 private:
  Ref token_;
};

// ---------------------------------------------------------------------------
// Settling from a Future or a Task once it is done.

// What a finished Future or Task answers; GIL held.
struct Answer {
  std::optional<std::string> text;
  std::exception_ptr error;
  bool cancelled = false;
};

Answer answerOf(PyObject* future) {
  Answer answer;
  Ref cancelled(callMethod(future, "cancelled"));
  if (cancelled && PyObject_IsTrue(cancelled.get()) == 1) {
    answer.cancelled = true;
    return answer;
  }
  try {
    Ref exception(cancelled ? callMethod(future, "exception") : nullptr);
    if (!exception) throwFetchedPythonError();
    if (exception.get() != Py_None) {
      PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exception.get())), exception.get());
      throwFetchedPythonError();
    }
    Ref result(callMethod(future, "result"));
    if (!result) throwFetchedPythonError();
    answer.text = textOf(result.get());
    if (!answer.text)
      throw PythonHandlerError("Can't convert python obj of type '" + typeName(result.get()) +
                               "' to string");
  } catch (...) {
    answer.error = std::current_exception();
  }
  return answer;
}

// Settles the reply; its cancel callback, and what that holds, go with it.
void settle(const Reply& reply, Answer answer) {
  if (answer.cancelled)
    reply.reject(ErrorKind::cancelled, "Request '" + reply.request() + "' was cancelled");
  else if (answer.error)
    reply.fail(answer.error);
  else
    reply.resolve(std::move(*answer.text));
  reply.onCancel(nullptr);
}

// The done callback of a Future or Task; `self` is the Request.
PyObject* settleFromFuture(PyObject* self, PyObject* future) {
  Answer answer = answerOf(future);
  (*asRequest(self)->waiting)->finish();
  settle(*asRequest(self)->reply, std::move(answer));
  Py_RETURN_NONE;
}

PyMethodDef settleDef = {"settleRequest", settleFromFuture, METH_O, nullptr};

// Waits for `future` (GIL held, any thread): settles when it is done, and a
// cancelled request cancels it.
bool waitFor(PyObject* request, PyObject* future, bool onLoop) {
  Waiting& waiting = **asRequest(request)->waiting;
  waiting.setTask(future, onLoop);
  Ref done(PyCFunction_New(&settleDef, request));
  Ref added(done ? callMethod(future, "add_done_callback", done.get()) : nullptr);
  if (!added) return false;
  if (waiting.cancelled) waiting.cancelTask();
  return true;
}

// On the event loop: runs the awaitable as a Task of it. `pair` is
// (request, awaitable).
PyObject* startOnLoop(PyObject* pair, PyObject*) {
  PyObject* request = PyTuple_GetItem(pair, 0);
  PyObject* ensure = cached(ensureFuture, "asyncio", "ensure_future");
  Ref task(ensure ? callWith(ensure, PyTuple_GetItem(pair, 1)) : nullptr);
  if (!task || !waitFor(request, task.get(), true)) {
    Answer failed;
    try {
      throwFetchedPythonError();
    } catch (...) {
      failed.error = std::current_exception();
    }
    (*asRequest(request)->waiting)->finish();
    settle(*asRequest(request)->reply, std::move(failed));
  }
  Py_RETURN_NONE;
}

PyMethodDef startDef = {"startRequest", startOnLoop, METH_NOARGS, nullptr};

bool isConcurrentFuture(PyObject* object) {
  PyObject* cls = cached(futureClass, "concurrent.futures", "Future");
  const int is = cls ? PyObject_IsInstance(object, cls) : -1;
  if (is < 0) throwFetchedPythonError();
  return is == 1;
}

bool isAwaitable(PyObject* object) {
  PyObject* check = cached(isAwaitableCheck, "inspect", "isawaitable");
  Ref is(check ? callWith(check, object) : nullptr);
  if (!is) throwFetchedPythonError();
  return PyObject_IsTrue(is.get()) == 1;
}

// Hands an awaitable to the event loop, in the current context, so that the
// coroutine sees the request as currentRequest().
void runOnLoop(PyObject* request, PyObject* awaitable) {
  PyObject* loop = eventLoop();
  if (!loop) throwFetchedPythonError();
  Ref pair(PyTuple_Pack(2, request, awaitable));
  Ref starter(pair ? PyCFunction_New(&startDef, pair.get()) : nullptr);
  PyObject* copy = cached(copyContext, "contextvars", "copy_context");
  Ref context(starter && copy ? PyObject_CallNoArgs(copy) : nullptr);
  Ref method(context ? PyObject_GetAttrString(loop, "call_soon_threadsafe") : nullptr);
  Ref args(method ? PyTuple_Pack(1, starter.get()) : nullptr);
  Ref kwargs(args ? Py_BuildValue("{s:O}", "context", context.get()) : nullptr);
  Ref handle(kwargs ? PyObject_Call(method.get(), args.get(), kwargs.get()) : nullptr);
  if (!handle) throwFetchedPythonError();
}

// The handler's result: text now, or work that answers later.
void answerWith(PyObject* request, PyObject* result, const Reply& reply) {
  if (auto text = textOf(result)) {
    Answer answer;
    answer.text = std::move(text);
    settle(reply, std::move(answer));
  } else if (isConcurrentFuture(result)) {
    if (!waitFor(request, result, false)) throwFetchedPythonError();
  } else if (isAwaitable(result)) {
    runOnLoop(request, result);
  } else {
    throw PythonHandlerError("Can't convert python obj of type '" + typeName(result) +
                             "' to string");
  }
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

void callAndAnswer(PyObject* callable, const Json& values, const Reply& reply) {
  Ref args = argumentsOf(values);
  Ref request(newRequest(reply));
  if (!request) throwFetchedPythonError();
  CurrentRequest current(request.get());
  Ref result;
  try {
    result.reset(PyObject_Call(callable, args.get(), nullptr));
  } catch (abi::__forced_unwind&) {
    // The interpreter ends this thread from inside the handler (it woke up
    // while the interpreter finalised): it no longer holds the GIL, so what
    // it holds is left behind rather than released.
    args.release();
    request.release();
    current.abandon();
    throw;
  }
  if (!result) throwFetchedPythonError();
  answerWith(request.get(), result.get(), reply);
}

// ---------------------------------------------------------------------------
// InThread: a callable marked to run on a worker thread when registered.

struct InThreadObject {
  PyObject_HEAD
  PyObject* target;
};

PyObject* inThreadType = nullptr;

InThreadObject* asInThread(PyObject* object) { return reinterpret_cast<InThreadObject*>(object); }

int inThreadTraverse(PyObject* self, visitproc visit, void* arg) {
  Py_VISIT(asInThread(self)->target);
  Py_VISIT(Py_TYPE(self));
  return 0;
}

int inThreadClear(PyObject* self) {
  Py_CLEAR(asInThread(self)->target);
  return 0;
}

void inThreadDealloc(PyObject* self) {
  PyObject_GC_UnTrack(self);
  inThreadClear(self);
  PyTypeObject* type = Py_TYPE(self);
  auto free = reinterpret_cast<freefunc>(PyType_GetSlot(type, Py_tp_free));
  free(self);
  Py_DECREF(type);
}

PyObject* inThreadCall(PyObject* self, PyObject* args, PyObject* kwargs) {
  return PyObject_Call(asInThread(self)->target, args, kwargs);
}

// Attributes it does not have are the target's (__name__, __qualname__, ...).
PyObject* inThreadGetAttr(PyObject* self, PyObject* name) {
  PyObject* found = PyObject_GenericGetAttr(self, name);
  if (found || !PyErr_ExceptionMatches(PyExc_AttributeError)) return found;
  PyErr_Clear();
  return PyObject_GetAttr(asInThread(self)->target, name);
}

PyObject* inThreadWrapped(PyObject* self, void*) {
  Py_INCREF(asInThread(self)->target);
  return asInThread(self)->target;
}

PyGetSetDef inThreadGetSet[] = {
    {"__wrapped__", inThreadWrapped, nullptr, "The handler it runs.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr}};

PyType_Slot inThreadSlots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(inThreadDealloc)},
    {Py_tp_traverse, reinterpret_cast<void*>(inThreadTraverse)},
    {Py_tp_clear, reinterpret_cast<void*>(inThreadClear)},
    {Py_tp_call, reinterpret_cast<void*>(inThreadCall)},
    {Py_tp_getattro, reinterpret_cast<void*>(inThreadGetAttr)},
    {Py_tp_getset, inThreadGetSet},
    {Py_tp_doc, const_cast<char*>("A handler that add() registers to run on a worker thread; "
                                  "called directly, it\nruns the handler on the caller's "
                                  "thread. Made by tilvane.inThread().")},
    {0, nullptr}};

PyType_Spec inThreadSpec = {
    "tilvane.InThread", sizeof(InThreadObject), 0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_DISALLOW_INSTANTIATION, inThreadSlots};

}  // namespace

bool addRequestTypes(PyObject* module) {
  if (!requestType) requestType = PyType_FromSpec(&requestSpec);
  if (!inThreadType) inThreadType = PyType_FromSpec(&inThreadSpec);
  return requestType && inThreadType &&
         PyModule_AddObjectRef(module, "Request", requestType) == 0 &&
         PyModule_AddObjectRef(module, "InThread", inThreadType) == 0;
}

HandlerTarget handlerTarget(PyObject* callback) {
  if (inThreadType && PyObject_TypeCheck(callback, reinterpret_cast<PyTypeObject*>(inThreadType)))
    return {asInThread(callback)->target, true};
  return {callback, false};
}

void runHandler(PyObject* callable, const Json& values, const Reply& reply) {
  if (!Py_IsInitialized() || interpreterEnding())
    throw PythonHandlerError("the Python interpreter is ending");
  // Released by hand, not by a destructor: when the interpreter ends this
  // thread from inside Python (a daemon thread at exit), the unwinding must
  // not give back a lock it does not hold.
  std::exception_ptr failure;
  {
    HandlerCall counted;
    const PyGILState_STATE gil = GilHold::ensure();
    try {
      callAndAnswer(callable, values, reply);
    } catch (abi::__forced_unwind&) {
      throw;
    } catch (...) {
      failure = std::current_exception();
    }
    PyGILState_Release(gil);
  }
  if (failure) std::rethrow_exception(failure);
}

const Signature currentRequestSig{"currentRequest", {}};
const Signature inThreadSig{"inThread", {{"handler", Kind::Callable}}};
const Signature eventLoopSig{"eventLoop", {}};

PyObject* pyCurrentRequest(PyObject*, PyObject* args, PyObject* kwargs) {
  Arguments converted;
  if (!parseArguments(currentRequestSig, args, kwargs, converted)) return nullptr;
  PyObject* var = currentVar();
  Ref request(var ? callMethod(var, "get") : nullptr);
  if (request.get() == Py_None) {
    PyErr_SetString(PyExc_RuntimeError,
                    "currentRequest() was called outside a request handler: only a handler, and "
                    "code it runs (its coroutine's task included), has a current request");
    return nullptr;
  }
  return request.release();
}

PyObject* pyInThread(PyObject*, PyObject* args, PyObject* kwargs) {
  Arguments converted;
  if (!parseArguments(inThreadSig, args, kwargs, converted)) return nullptr;
  PyObject* handler = converted.object(0);
  if (!PyCallable_Check(handler)) {
    PyErr_Format(PyExc_TypeError, "inThread() takes a callable, not '%s'", typeName(handler).c_str());
    return nullptr;
  }
  auto* type = reinterpret_cast<PyTypeObject*>(inThreadType);
  auto alloc = reinterpret_cast<allocfunc>(PyType_GetSlot(type, Py_tp_alloc));
  PyObject* self = alloc(type, 0);
  if (!self) return nullptr;
  // Marking twice changes nothing.
  PyObject* target = handlerTarget(handler).callable;
  Py_INCREF(target);
  asInThread(self)->target = target;
  return self;
}

PyObject* pyEventLoop(PyObject*, PyObject* args, PyObject* kwargs) {
  Arguments converted;
  if (!parseArguments(eventLoopSig, args, kwargs, converted)) return nullptr;
  PyObject* loop = eventLoop();
  Py_XINCREF(loop);
  return loop;
}

}  // namespace tilvane::python
