// The asyncio event loop on which coroutine handlers run: one per process,
// on a daemon thread of its own, made on first use.
#pragma once

#include "pyApi.hpp"

namespace tilvane::python {

// The loop (borrowed, it lives as long as the process), started now if it
// is not yet; null with an exception set when it cannot be. GIL held.
PyObject* eventLoop();

// Installs, once, the atexit hook that ends the loop's tasks and the loop
// before the interpreter finalises. GIL held.
void watchInterpreterExit();

}  // namespace tilvane::python
