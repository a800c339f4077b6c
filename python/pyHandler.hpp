#pragma once

#include "pyApi.hpp"
#include "tilvane/tilvane.hpp"

namespace tilvane::python {

// The registry entry for a Python callable. It keeps a strong reference to
// the callable for as long as the entry (or a copy of it) exists.
JsonHandler pythonHandler(PyObject* callable);

}  // namespace tilvane::python
