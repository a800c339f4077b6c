// Linked into every desktop test program that needs a display.
#include "desktopSupport.hpp"

namespace {
[[maybe_unused]] ::testing::Environment* const xvfb =
    ::testing::AddGlobalTestEnvironment(new tilvane::test::XvfbEnvironment);
}
