// tilvane.settings: every member of tilvaneSettings as a typed attribute.
#pragma once

#include "pyApi.hpp"

namespace tilvane::python {

// Adds the class Settings and its one instance `settings` to the module being
// created. False with an error set.
bool addSettings(PyObject* module);

}  // namespace tilvane::python
