#include "pyApi.hpp"

#include <cstddef>

namespace tilvane::python {

std::string typeName(PyObject* object) {
  Ref name(PyType_GetName(Py_TYPE(object)));
  if (!name) {
    PyErr_Clear();
    return "?";
  }
  Py_ssize_t size = 0;
  const char* utf8 = PyUnicode_AsUTF8AndSize(name.get(), &size);
  if (!utf8) {
    PyErr_Clear();
    return "?";
  }
  return std::string(utf8, static_cast<std::size_t>(size));
}

std::string strOf(PyObject* object, const char* fallback) {
  Ref text(PyObject_Str(object));
  if (text) {
    Py_ssize_t size = 0;
    if (const char* utf8 = PyUnicode_AsUTF8AndSize(text.get(), &size))
      return std::string(utf8, static_cast<std::size_t>(size));
  }
  PyErr_Clear();
  return fallback;
}

}  // namespace tilvane::python
