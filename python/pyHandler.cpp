#include "pyHandler.hpp"

#include <cxxabi.h>

#include <memory>

#include "pyLoop.hpp"
#include "pyRequest.hpp"

namespace tilvane::python {

namespace {

// A worker thread of the pool takes the GIL only for the call itself; the
// handler releases it while it waits (sleep, I/O), as Python code does.
void runOnWorker(std::shared_ptr<PyObject> callable, const Json& values, const Reply& reply) {
  const bool taken = defaultWorkerPool()->post([callable, values, reply] {
    if (reply.cancelled()) {
      reply.reject(ErrorKind::cancelled, "Request '" + reply.request() + "' was cancelled before it ran");
      return;
    }
    try {
      runHandler(callable.get(), values, reply);
    } catch (abi::__forced_unwind&) {
      throw;
    } catch (...) {
      reply.fail(std::current_exception());
    }
  });
  if (!taken)
    reply.reject(ErrorKind::internal,
                 "Request '" + reply.request() + "' was refused: too many requests wait for a worker");
}

}  // namespace

DeferredHandler pythonHandler(PyObject* callback) {
  const HandlerTarget target = handlerTarget(callback);
  // A handler may leave work pending when the program ends: the hook that
  // settles it must be in place first.
  watchInterpreterExit();
  std::shared_ptr<PyObject> held = shareRef(target.callable);
  if (!target.inThread)
    return [held](const Json& values, Reply reply) { runHandler(held.get(), values, reply); };
  return [held](const Json& values, Reply reply) { runOnWorker(held, values, reply); };
}

}  // namespace tilvane::python
