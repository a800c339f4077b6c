// Built only with AddressSanitizer: an allocation of ours that nothing frees
// must fail the run, whatever scripts/lsan.supp lets through.
#include <cstdio>

#include "core/json.hpp"

namespace {
tilvane::Json* volatile lost = nullptr;
}

int main() {
  lost = new tilvane::Json(tilvane::parseJson(R"({"lost":[1,2,3]})"));
  std::printf("%s\n", lost->dump().c_str());
  lost = nullptr;
}
