// tilvane.h compiled as C++ beside tilvane.hpp: the unprefixed C window
// functions and their namespaced C++ namesakes must not clash.
#include "tilvane/tilvane.h"
#include "tilvane/tilvane.hpp"

#include <type_traits>

static_assert(std::is_same_v<decltype(&::focus), void (*)()>);
static_assert(std::is_same_v<decltype(&::setMaxSize), void (*)(int, int)>);
static_assert(std::is_same_v<decltype(&::tilvane_dispatchRequest),
                             const char* (*)(const char*, const char*)>);
static_assert(std::is_same_v<tilvane_js_eval_func, tilvane::CustomJsEval>);
