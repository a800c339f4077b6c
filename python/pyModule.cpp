#include "pyModule.hpp"

#include <atomic>
#include <deque>
#include <thread>

namespace tilvane::python {

namespace {

// Built once per module and kept for the process's lifetime, as Python
// requires of a module definition's method table.
PyMethodDef* methodTable(const std::vector<Function>& functions) {
  static std::deque<std::string> docs;  // stable addresses as it grows
  auto* table = new std::vector<PyMethodDef>;
  for (const Function& f : functions) {
    docs.push_back(f.signature.textSignature() + (f.doc ? f.doc : ""));
    // METH_KEYWORDS functions take three arguments; the table stores them
    // as the two-argument type.
    table->push_back({f.signature.name,
                      reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(f.wrapper)),
                      METH_VARARGS | METH_KEYWORDS, docs.back().c_str()});
  }
  table->push_back({nullptr, nullptr, 0, nullptr});
  return table->data();
}

}  // namespace

PyObject* createModule(PyModuleDef* definition, const std::vector<Function>& functions,
                       bool namedKinds) {
  if (!definition->m_methods) definition->m_methods = methodTable(functions);
  Ref module(PyModule_Create2(definition, PYTHON_ABI_VERSION));
  if (!module || !addExceptionClasses(module.get(), namedKinds)) return nullptr;
  return module.release();
}

namespace {

void checkSignals() {
  GilHold gil;
  if (PyErr_CheckSignals() != 0) throw PythonErrorSet{};
}

// The thread that runs a loop entered from Python; none while no loop runs.
std::atomic<std::thread::id> loopThread{};

struct LoopCheckScope {
  LoopCheckScope() : outer_(loopThread.exchange(std::this_thread::get_id())) {
    setLoopCheck(checkSignals);
  }
  ~LoopCheckScope() {
    setLoopCheck({});
    loopThread.store(outer_);
  }
  LoopCheckScope(const LoopCheckScope&) = delete;
  LoopCheckScope& operator=(const LoopCheckScope&) = delete;

 private:
  std::thread::id outer_;
};

// Checks and converts the arguments; false with an exception set when the
// call must not go on.
bool prepare(const Signature& signature, PyObject* args, PyObject* kwargs, Arguments& converted) {
  if (signature.confined == Confined::ToLoopThread) {
    const std::thread::id loop = loopThread.load();
    if (loop != std::thread::id{} && loop != std::this_thread::get_id()) {
      PyErr_Format(PyExc_RuntimeError,
                   "%s() cannot be called while another thread runs the loop: call it before "
                   "start() or from a handler",
                   signature.name);
      return false;
    }
  }
  return parseArguments(signature, args, kwargs, converted);
}

}  // namespace

PyObject* invoke(const Signature& signature, PyObject* args, PyObject* kwargs, Body body) {
  Arguments converted;
  if (!prepare(signature, args, kwargs, converted)) return nullptr;
  return callNative([&] {
    GilRelease released;
    body(converted);
  });
}

PyObject* invokeText(const Signature& signature, PyObject* args, PyObject* kwargs, TextBody body) {
  Arguments converted;
  if (!prepare(signature, args, kwargs, converted)) return nullptr;
  std::string result;
  Ref none(callNative([&] {
    GilRelease released;
    result = body(converted);
  }));
  return none ? toPython(result) : nullptr;
}

PyObject* invokeHoldingGil(const Signature& signature, PyObject* args, PyObject* kwargs,
                           Body body) {
  Arguments converted;
  if (!prepare(signature, args, kwargs, converted)) return nullptr;
  return callNative([&] { body(converted); });
}

PyObject* invokeLoop(const Signature& signature, PyObject* args, PyObject* kwargs, Body body) {
  Arguments converted;
  if (!prepare(signature, args, kwargs, converted)) return nullptr;
  return callNative([&] {
    LoopCheckScope scope;
    GilRelease released;
    body(converted);
  });
}

}  // namespace tilvane::python
