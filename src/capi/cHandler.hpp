#pragma once

#include <string>

#include "tilvane/tilvane.h"
#include "tilvane/tilvane.hpp"

namespace tilvane::capi {

// The registry entry for a C handler: argv holds the request name and the
// elements of "data" as text; the reply is copied and handed to `freeFunc`.
JsonHandler cHandler(std::string request, tilvane_argc_argv_rstr_callback callback,
                     tilvane_free_func freeFunc);

// The registry entry for a deferred C handler: the same argv, and a reply
// handle that the handler hands back through tilvane_reply_*.
DeferredHandler cDeferredHandler(std::string request, tilvane_deferred_callback callback,
                                 void* userData);

}  // namespace tilvane::capi

// What a tilvane_reply* points to: one handle of the request's reply.
struct tilvane_reply {
  tilvane::Reply reply;
};
