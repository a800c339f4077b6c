// The process's record of the core object, which the public API implies:
// defined by the facade, which alone reaches it. Rooms get the Core they
// work with in their constructors instead.
#pragma once

#include <memory>

#include "core/core.hpp"
#include "core/text.hpp"

namespace tilvane {

// The process's run-time record: its one core object.
struct RuntimeVars final : Core {
  using Core::Core;
};

// Set once by the facade's start-up, then never replaced nor destroyed.
// Threads the library does not join (the default pool's, an application's
// own) may still log, push or dispatch while static destructors run, so
// neither this handle nor the record goes away before the process does.
extern std::shared_ptr<RuntimeVars>& tilvaneVars;

}  // namespace tilvane
