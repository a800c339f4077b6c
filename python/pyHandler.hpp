#pragma once

#include "pyApi.hpp"
#include "tilvane/tilvane.hpp"

namespace tilvane::python {

// The registry entry for a Python callable: it answers at once with text,
// later through a Future or an awaitable, or on a worker thread when the
// callable was marked with inThread. It keeps a strong reference to the
// callable for as long as the entry (or a copy of it) exists. GIL held.
DeferredHandler pythonHandler(PyObject* callback);
// The same for expose(): the callable gets the JSON text of "data" as its one
// argument and answers with JSON text.
DeferredHandler pythonJsonHandler(PyObject* callback);

}  // namespace tilvane::python
