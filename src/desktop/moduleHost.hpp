// Inside the desktop module: taking the library's HostTable.
#pragma once

#include "desktop/module.hpp"

namespace tilvane::desktop {

// Keeps `table` (the first one given) if it is of this build's table version
// and library version; false otherwise, and nothing is kept.
bool setHost(const HostTable* table);

}  // namespace tilvane::desktop
