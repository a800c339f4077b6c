#include "pyErrors.hpp"

#include <cxxabi.h>

#include <cstdlib>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <typeinfo>

#include "tilvane/tilvane.hpp"

namespace tilvane::python {

namespace {

// Module-lifetime classes: created once, never released.
PyObject* baseClass() {
  static PyObject* base =
      PyErr_NewExceptionWithDoc("tilvane.TilvaneException",
                                "Base class of the errors that the library raises.", nullptr,
                                nullptr);
  return base;
}

// One class per native kind, made when the kind first reaches Python, so
// that the same kind always raises the same class.
PyObject* classFor(const std::string& kind) {
  static std::map<std::string, PyObject*> classes;
  if (auto it = classes.find(kind); it != classes.end()) return it->second;
  PyObject* base = baseClass();
  if (!base) return nullptr;
  PyObject* cls = PyErr_NewException(("tilvane." + kind).c_str(), base, nullptr);
  if (cls) classes.emplace(kind, cls);
  return cls;
}

// "nlohmann::json_abi_v3_11_2::detail::parse_error" -> "parse_error",
// "std::ios_base::failure[abi:cxx11]" -> "failure".
std::string kindName(const std::type_info& type) {
  int status = 0;
  std::unique_ptr<char, void (*)(void*)> demangled(
      abi::__cxa_demangle(type.name(), nullptr, nullptr, &status), std::free);
  std::string name = status == 0 && demangled ? demangled.get() : type.name();
  if (const auto cut = name.find_first_of("<["); cut != std::string::npos) name.resize(cut);
  if (const auto colons = name.rfind("::"); colons != std::string::npos) name.erase(0, colons + 2);
  return name.empty() ? "NativeError" : name;
}

PyObject* raise(const std::string& kind, const std::string& message) {
  PyObject* cls = classFor(kind);
  if (!cls) return nullptr;
  const std::string text = "Unexpected error encountered: " + message;
  Ref value(PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace"));
  if (value) PyErr_SetObject(cls, value.get());
  return nullptr;
}

}  // namespace

bool addExceptionClasses(PyObject* module, bool namedKinds) {
  PyObject* base = baseClass();
  if (!base || PyModule_AddObjectRef(module, "TilvaneException", base) != 0) return false;
  if (!namedKinds) return true;
  for (const char* kind : {"ReqUnknownException", "ReqDeniedException", "ServerException"}) {
    PyObject* cls = classFor(kind);
    if (!cls || PyModule_AddObjectRef(module, kind, cls) != 0) return false;
  }
  return true;
}

PyObject* raiseCurrentNativeError() {
  try {
    throw;
  } catch (const std::exception& e) {
    return raise(kindName(typeid(e)), e.what());
  } catch (...) {
    return raise("NativeError", "unknown error");
  }
}

void throwFetchedPythonError() {
  Ref type, value, traceback;
  PyErr_Fetch(type.out(), value.out(), traceback.out());
  PyErr_NormalizeException(type.out(), value.out(), traceback.out());
  if (!type) throw PythonHandlerError("python call failed without an exception");

  const std::string message =
      strOf(type.get(), "<unknown class>") + ": " + strOf(value ? value.get() : Py_None, "");
  if (PyErr_GivenExceptionMatches(type.get(), PyExc_KeyError))
    throw Json::out_of_range::create(403, message, static_cast<const Json*>(nullptr));
  // The interrupt was meant for the whole program, not for this request:
  // pending again, it ends the running loop at its next check.
  if (PyErr_GivenExceptionMatches(type.get(), PyExc_KeyboardInterrupt)) PyErr_SetInterrupt();
  throw PythonHandlerError(message);
}

}  // namespace tilvane::python
