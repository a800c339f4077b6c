#include "pyArgs.hpp"

#include <cstddef>
#include <utility>

namespace tilvane::python {

Value textValue(std::string text) {
  Value v;
  v.text = std::move(text);
  return v;
}

Value integerValue(std::int64_t integer) {
  Value v;
  v.integer = integer;
  return v;
}

Value flagValue(bool flag) {
  Value v;
  v.flag = flag;
  return v;
}

// Accepts str as UTF-8 and bytes exactly as they are, so the result is not necessarily valid
// UTF-8. An empty result leaves no Python error pending.
std::optional<std::string> textOf(PyObject* object) {
  if (PyUnicode_Check(object)) {
    Py_ssize_t size = 0;
    const char* utf8 = PyUnicode_AsUTF8AndSize(object, &size);
    if (!utf8) {  // lone surrogates have no UTF-8 form
      PyErr_Clear();
      return std::nullopt;
    }
    return std::string(utf8, static_cast<std::size_t>(size));
  }
  if (PyBytes_Check(object)) {
    char* data = nullptr;
    Py_ssize_t size = 0;
    if (PyBytes_AsStringAndSize(object, &data, &size) != 0) {
      PyErr_Clear();
      return std::nullopt;
    }
    return std::string(data, static_cast<std::size_t>(size));
  }
  return std::nullopt;
}

// Returns a new reference: str when the bytes are valid UTF-8, otherwise bytes with the same
// content. A lone 0xFF byte, for example, comes back as bytes.
PyObject* toPython(const std::string& text) {
  const auto size = static_cast<Py_ssize_t>(text.size());
  if (PyObject* str = PyUnicode_DecodeUTF8(text.data(), size, "strict")) return str;
  PyErr_Clear();
  return PyBytes_FromStringAndSize(text.data(), size);
}

std::string Signature::textSignature() const {
  std::string text = std::string(name) + "(";
  for (std::size_t i = 0; i < params.size(); ++i) {
    if (i) text += ", ";
    if (i == positional) text += "*, ";
    text += params[i].name;
    if (params[i].fallback) text += std::string("=") + params[i].shown;
  }
  return text + ")\n--\n\n";
}

namespace {

// Always returns false, so a check can set the exception and fail in one return statement.
bool typeError(const std::string& message) {
  PyErr_SetString(PyExc_TypeError, message.c_str());
  return false;
}

std::optional<std::int64_t> integerOf(PyObject* object) {
  const long long n = PyLong_AsLongLong(object);
  // -1 is also a valid integer, so only a pending error tells failure apart. A value too large for
  // 64 bits ends here too, and the caller reports it as a TypeError.
  if (n == -1 && PyErr_Occurred()) {
    PyErr_Clear();
    return std::nullopt;
  }
  return n;
}

// The specified conversion message, then which parameter refused what, in
// the words Python's own functions use.
bool conversionError(const Signature& signature, const Param& param, PyObject* object,
                     const std::string& specified, const char* wanted) {
  std::string detail = std::string(signature.name) + "() argument '" + param.name + "' ";
  const bool wantsText = std::string(wanted) == "str";
  if (!wantsText && PyLong_Check(object))
    detail += "is out of range for a 64-bit integer";
  else if (wantsText && PyUnicode_Check(object))
    detail += "holds text that has no UTF-8 form";
  else
    detail += std::string("must be ") + wanted + ", not " + typeName(object);
  return typeError(specified + ": " + detail);
}

bool convert(const Signature& signature, const Param& param, PyObject* object, Value& out) {
  switch (param.kind) {
    case Kind::Str:
      if (auto text = textOf(object)) {
        out.text = std::move(*text);
        return true;
      }
      return conversionError(signature, param, object,
                             "Can't convert python obj of type '" + typeName(object) + "' to string",
                             "str");
    case Kind::Int:
      if (auto n = integerOf(object)) {
        out.integer = *n;
        return true;
      }
      return conversionError(signature, param, object, "Cannot convert python object to int", "int");
    case Kind::Byte:
      if (auto n = integerOf(object)) {
        out.integer = *n & 0xFF;
        return true;
      }
      return conversionError(signature, param, object, "Cannot convert python object to uint8",
                             "int");
    case Kind::Bool: {
      const int truth = PyObject_IsTrue(object);
      if (truth < 0) return false;
      out.flag = truth != 0;
      return true;
    }
    case Kind::Callable:
      // A None handler could only fail later, at every request for its name.
      if (object == Py_None)
        return typeError(std::string(signature.name) + "() argument " + param.name +
                         " must not be None");
      // Anything else that cannot be called would fail the same way.
      if (!PyCallable_Check(object))
        return typeError(std::string(signature.name) + "() argument " + param.name +
                         " must be callable, not '" + typeName(object) + "'");
      out.object = object;
      return true;
  }
  return typeError("unknown parameter kind");
}

std::optional<std::size_t> indexOf(const Signature& signature, PyObject* keyword) {
  if (!PyUnicode_Check(keyword)) return std::nullopt;
  for (std::size_t i = 0; i < signature.params.size(); ++i)
    if (PyUnicode_CompareWithASCIIString(keyword, signature.params[i].name) == 0) return i;
  return std::nullopt;
}

// The count first; then, parameter by parameter, one missing or given twice;
// then keywords that name no parameter.
bool checkArguments(const Signature& signature, Py_ssize_t positional, PyObject* kwargs) {
  const std::string name = signature.name;
  const std::size_t n = signature.params.size();
  std::size_t required = 0;
  while (required < n && !signature.params[required].fallback) ++required;

  const Py_ssize_t keywords = kwargs ? PyDict_Size(kwargs) : 0;
  if (static_cast<std::size_t>(positional) > signature.positional)
    return typeError(name + "() takes " + std::to_string(signature.positional) +
                     " positional argument" + (signature.positional == 1 ? "" : "s") + " but " +
                     std::to_string(positional) + " were given");
  const auto given = static_cast<std::size_t>(positional + keywords);
  if (given < required || given > n)
    return typeError(name + "() takes exactly " + std::to_string(n) + " arguments (" +
                     std::to_string(given) + " given)");

  for (std::size_t i = 0; i < n; ++i) {
    const char* param = signature.params[i].name;
    const bool byPosition = static_cast<Py_ssize_t>(i) < positional;
    const bool byKeyword = kwargs && PyDict_GetItemString(kwargs, param);
    if (!byPosition && !byKeyword && i < required)
      return typeError(name + "() missing 1 required positional argument: " + param);
    if (byPosition && byKeyword)
      return typeError(name + "() got multiple values for argument " + param);
  }

  Py_ssize_t pos = 0;
  PyObject* key = nullptr;
  PyObject* value = nullptr;
  while (kwargs && PyDict_Next(kwargs, &pos, &key, &value))
    if (!indexOf(signature, key))
      return typeError(name + "() got an unexpected keyword argument " + strOf(key, "?"));
  return true;
}

}  // namespace

// When the shape check fails, out is untouched; when a conversion fails, it holds the values
// converted so far, so use it only after a true return.
bool parseArguments(const Signature& signature, PyObject* args, PyObject* kwargs, Arguments& out) {
  const Py_ssize_t positional = args ? PyTuple_Size(args) : 0;
  if (!checkArguments(signature, positional, kwargs)) return false;

  out.values_.clear();
  out.values_.reserve(signature.params.size());
  for (std::size_t i = 0; i < signature.params.size(); ++i) {
    const Param& param = signature.params[i];
    // Both lookups lend a borrowed reference, so nothing is released here.
    PyObject* given = static_cast<Py_ssize_t>(i) < positional
                          ? PyTuple_GetItem(args, static_cast<Py_ssize_t>(i))
                          : (kwargs ? PyDict_GetItemString(kwargs, param.name) : nullptr);
    if (!given) {
      // checkArguments has already refused a call that lacks a required parameter, so one that is
      // absent here has a fallback to call.
      out.values_.push_back(param.fallback());
      continue;
    }
    Value value;
    if (!convert(signature, param, given, value)) return false;
    out.values_.push_back(std::move(value));
  }
  return true;
}

}  // namespace tilvane::python
