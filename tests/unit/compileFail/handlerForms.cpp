// Callables that fit no handler form, one per CASE; each must fail to
// compile with its static_assert. CASE 0 is the control that compiles.
#include <string>

#include "tilvane/tilvane.hpp"

struct NoFromJson {
  int x;
};

void registerIt() {
#if CASE == 0
  tilvane::expose("ok", [](int a, const std::string& b) { return b + std::to_string(a); });
  tilvane::add("ok2", [](const tilvane::Json& d) { return d.dump(); });
#elif CASE == 1
  tilvane::NoArgHandler([] { return tilvane::Json{{"a", 1}}; });
#elif CASE == 2
  tilvane::add("x", [](int) { return std::string(); });
#elif CASE == 3
  tilvane::expose("x", [](auto v) { return v; });
#elif CASE == 4
  tilvane::expose("x", [](NoFromJson v) { return v.x; });
#elif CASE == 5
  tilvane::expose("x", [](int) { return NoFromJson{1}; });
#elif CASE == 6
  tilvane::expose("x", [](std::string_view) { return 1; });
#elif CASE == 7
  tilvane::add("x", [](const std::string& s) { return tilvane::Json(s); });
#endif
}
