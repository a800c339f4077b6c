#pragma once

#include <string>

#include "tilvane/tilvane.h"
#include "tilvane/tilvane.hpp"

namespace tilvane::capi {

// The registry entry for a C handler: argv holds the request name and the
// elements of "data" as text; the reply is copied and handed to `freeFunc`.
JsonHandler cHandler(std::string request, tilvane_argc_argv_rstr_callback callback,
                     tilvane_free_func freeFunc);

}  // namespace tilvane::capi
