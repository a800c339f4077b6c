// tilvane.expose and its InvalidArguments exception.
#pragma once

#include "pyApi.hpp"

namespace tilvane::python {

// Adds expose, InvalidArguments and the native registration they use to the
// module being created (after inThread and InThread). False with an error set.
bool addExpose(PyObject* module);

// Whether `type` is InvalidArguments or a subclass: the page's arguments did
// not fit an exposed function.
bool isInvalidArguments(PyObject* type);

}  // namespace tilvane::python
