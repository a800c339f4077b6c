#include "pyErrors.hpp"

#include <cxxabi.h>

#include <cstdlib>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <system_error>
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

constexpr const char* systemErrorKind = "system_error";
constexpr const char* invalidArgumentKind = "invalid_argument";
constexpr const char* logicErrorKind = "logic_error";

// A class of the base and of a builtin class; null with an error set.
PyObject* derivedClass(const char* name, const char* doc, PyObject* builtin) {
  PyObject* base = baseClass();
  if (!base) return nullptr;
  Ref bases(PyTuple_Pack(2, base, builtin));
  if (!bases) return nullptr;
  return PyErr_NewExceptionWithDoc(name, doc, bases.get(), nullptr);
}

// A call out of order (run() with nothing started) is a RuntimeError as well.
PyObject* logicErrorClass() {
  static PyObject* cls = derivedClass(
      "tilvane.logic_error",
      "A call out of order: run() with nothing started, a second start() while a loop runs.",
      PyExc_RuntimeError);
  return cls;
}

// A refused argument (a port outside 0-65535, a log level outside 0-7) is a
// ValueError as well, as Python's own functions raise for a bad value.
PyObject* invalidArgumentClass() {
  static PyObject* cls = derivedClass(
      "tilvane.invalid_argument", "A value the native operation refused (a ValueError).",
      PyExc_ValueError);
  return cls;
}

// An operating-system error is an OSError as well, so that `except OSError`
// and `errno` work as for Python's own I/O.
PyObject* systemErrorClass() {
  static PyObject* cls =
      derivedClass("tilvane.system_error",
                   "An operating-system error (errno set) in a native operation.", PyExc_OSError);
  return cls;
}

// The system_error for `number`: one that is also the builtin OSError subclass
// Python itself raises for that errno (FileNotFoundError for ENOENT,
// PermissionError for EACCES, ...), so that `except FileNotFoundError` works;
// system_error itself for an errno that has none.
PyObject* systemErrorClassFor(int number) {
  PyObject* general = systemErrorClass();
  if (!general) return nullptr;
  Ref probe(PyObject_CallFunction(PyExc_OSError, "is", number, ""));
  if (!probe) return nullptr;
  PyObject* builtin = reinterpret_cast<PyObject*>(Py_TYPE(probe.get()));
  if (builtin == PyExc_OSError) return general;
  static std::map<PyObject*, PyObject*> classes;
  if (auto it = classes.find(builtin); it != classes.end()) return it->second;
  Ref bases(PyTuple_Pack(2, general, builtin));
  Ref builtinName(PyObject_GetAttrString(builtin, "__name__"));
  if (!builtinName) PyErr_Clear();
  const std::string name = "tilvane." + (builtinName ? strOf(builtinName.get(), "OSError") : "OSError");
  PyObject* cls = bases ? PyErr_NewExceptionWithDoc(name.c_str(), nullptr, bases.get(), nullptr)
                        : nullptr;
  if (cls) classes.emplace(builtin, cls);
  return cls;
}

// One class per native kind, made when the kind first reaches Python, so
// that the same kind always raises the same class.
PyObject* classFor(const std::string& kind) {
  if (kind == systemErrorKind) return systemErrorClass();
  if (kind == invalidArgumentKind) return invalidArgumentClass();
  if (kind == logicErrorKind) return logicErrorClass();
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

Ref textObject(const std::string& text) {
  return Ref(PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace"));
}

PyObject* raise(const std::string& kind, const std::string& message) {
  PyObject* cls = classFor(kind);
  if (!cls) return nullptr;
  Ref value = textObject("Unexpected error encountered: " + message);
  if (value) PyErr_SetObject(cls, value.get());
  return nullptr;
}

// Made with the message as its one argument, so that str() is the message
// as for every other native error; only errno is set afterwards (with
// strerror set too, or OSError's two-argument form, str() would become
// "[Errno n] ...").
PyObject* raiseSystemError(const std::system_error& error) {
  PyObject* cls = systemErrorClassFor(error.code().value());
  if (!cls) return nullptr;
  Ref message = textObject(std::string("Unexpected error encountered: ") + error.what());
  if (!message) return nullptr;
  Ref instance(PyObject_CallFunctionObjArgs(cls, message.get(), nullptr));
  Ref number(PyLong_FromLong(error.code().value()));
  if (!instance || !number || PyObject_SetAttrString(instance.get(), "errno", number.get()) != 0)
    return nullptr;
  PyErr_SetObject(cls, instance.get());
  return nullptr;
}

bool isOperatingSystemError(const std::system_error& error) {
  const std::error_category& category = error.code().category();
  return category == std::generic_category() || category == std::system_category();
}

}  // namespace

bool addExceptionClasses(PyObject* module, bool namedKinds) {
  PyObject* base = baseClass();
  if (!base || PyModule_AddObjectRef(module, "TilvaneException", base) != 0) return false;
  if (!namedKinds) return true;
  for (const char* kind :
       {"ReqUnknownException", "ReqDeniedException", "ServerException", systemErrorKind,
        invalidArgumentKind, logicErrorKind}) {
    PyObject* cls = classFor(kind);
    if (!cls || PyModule_AddObjectRef(module, kind, cls) != 0) return false;
  }
  return true;
}

PyObject* raiseCurrentNativeError() {
  try {
    throw;
  } catch (const std::system_error& e) {
    if (isOperatingSystemError(e)) return raiseSystemError(e);
    return raise(kindName(typeid(e)), e.what());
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
