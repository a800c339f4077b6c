// What a Python handler sees of its request beyond its arguments: the
// Request object (progress, cancellation), the handler forms that answer
// later (coroutine, awaitable, concurrent.futures.Future) and the thread form.
#pragma once

#include <memory>

#include "pyApi.hpp"
#include "pyArgs.hpp"
#include "tilvane/tilvane.hpp"

namespace tilvane::python {

// Adds the classes Request and InThread to the module being created. False
// with an error set.
bool addRequestTypes(PyObject* module);

// The callable a registration runs, and whether it is to run on a worker
// thread (it came wrapped by inThread). Borrowed.
struct HandlerTarget {
  PyObject* callable;
  bool inThread;
};
HandlerTarget handlerTarget(PyObject* callback);

// Calls the handler for one request, on this thread, and settles `reply`
// with its answer: now for text, when it completes for a Future or an
// awaitable (run on the event loop). Takes the GIL for the call only. A
// failure of the call itself is thrown, for the caller to reject with.
// How a handler receives the request's "data": as the str arguments of add(),
// or (for expose()) as one str, the JSON text of the whole value.
enum class HandlerArguments { strings, jsonText };
void runHandler(PyObject* callable, const Json& values, const Reply& reply,
                HandlerArguments arguments = HandlerArguments::strings);

// Module functions: the Request of the handler running in this context (or
// None), a callable marked for the thread form, the event loop.
PyObject* pyCurrentRequest(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* pyInThread(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* pyEventLoop(PyObject* self, PyObject* args, PyObject* kwargs);

extern const Signature currentRequestSig;
extern const Signature inThreadSig;
extern const Signature eventLoopSig;

}  // namespace tilvane::python
