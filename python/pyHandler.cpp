#include "pyHandler.hpp"

#include <memory>

#include "pyRequest.hpp"

namespace tilvane::python {

DeferredHandler pythonHandler(PyObject* callback) {
  const HandlerTarget target = handlerTarget(callback);
  std::shared_ptr<PyObject> held = shareRef(target.callable);
  DeferredHandler handler = [held](const Json& values, Reply reply) { runHandler(held.get(), values, reply); };
  if (!target.inThread) return handler;
  // A worker thread of the pool takes the GIL only for the call itself; the
  // handler releases it while it waits (sleep, I/O), as Python code does.
  return runInWorker(std::move(handler));
}

}  // namespace tilvane::python
