#include "pyHandler.hpp"

#include <cxxabi.h>

#include <memory>

#include "pyRequest.hpp"

namespace tilvane::python {

DeferredHandler pythonHandler(PyObject* callback) {
  const HandlerTarget target = handlerTarget(callback);
  std::shared_ptr<PyObject> held = shareRef(target.callable);
  // A failure settles the reply here rather than passing through the
  // dispatcher, which takes a JSON error from a handler for the handler's own:
  // a Python KeyError stays the missing-key kind, answered as a malformed
  // request.
  DeferredHandler handler = [held](const Json& values, Reply reply) {
    try {
      runHandler(held.get(), values, reply);
    } catch (abi::__forced_unwind&) {
      throw;
    } catch (...) {
      reply.fail(std::current_exception());
    }
  };
  if (!target.inThread) return handler;
  // A worker thread of the pool takes the GIL only for the call itself; the
  // handler releases it while it waits (sleep, I/O), as Python code does.
  return runInWorker(std::move(handler));
}

}  // namespace tilvane::python
