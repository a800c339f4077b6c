#include "pyHandler.hpp"

#include <memory>

#include "pyRequest.hpp"

namespace tilvane::python {

namespace {

DeferredHandler handlerOf(PyObject* callback, HandlerArguments arguments) {
  const HandlerTarget target = handlerTarget(callback);
  std::shared_ptr<PyObject> held = shareRef(target.callable);
  DeferredHandler handler = [held, arguments](const Json& values, Reply reply) {
    runHandler(held.get(), values, reply, arguments);
  };
  if (!target.inThread) return handler;
  // A worker thread of the pool takes the GIL only for the call itself; the
  // handler releases it while it waits (sleep, I/O), as Python code does.
  return runInWorker(std::move(handler));
}

}  // namespace

DeferredHandler pythonHandler(PyObject* callback) { return handlerOf(callback, HandlerArguments::strings); }

DeferredHandler pythonJsonHandler(PyObject* callback) { return handlerOf(callback, HandlerArguments::jsonText); }

}  // namespace tilvane::python
