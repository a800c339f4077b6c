// Any text handed to the replay entry point is answered or refused with a
// warning; nothing escapes and nothing crashes. A text that a string-form
// handler is answered from directly must get the answer, or the error, that
// reading the whole message gives.
#include <cstddef>
#include <cstdint>
#include <exception>
#include <optional>
#include <string>

#include "core/dispatch.hpp"
#include "core/json.hpp"
#include "fuzzSetup.hpp"

namespace {

// "answer TEXT" or "error WHAT" of a dispatch.
template <class Dispatch>
std::optional<std::string> outcomeOf(Dispatch&& dispatch) {
  try {
    std::optional<std::string> answer = dispatch();
    if (!answer) return std::nullopt;
    return "answer " + *answer;
  } catch (const std::exception& e) {
    return std::string("error ") + e.what();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const bool ready = tilvane::fuzz::setUp();
  (void)ready;
  const std::string text(reinterpret_cast<const char*>(data), size);
  const tilvane::Dispatcher& dispatch = tilvane::fuzz::core().dispatch;
  tilvane::replay::dispatchCommandLineArg(dispatch, text);

  tilvane::Lookup lookup;
  const std::optional<std::string> direct =
      outcomeOf([&] { return dispatch.dispatchText(text, tilvane::Guard::passed, lookup); });
  if (direct) {
    const std::optional<std::string> whole =
        outcomeOf([&] { return std::optional(dispatch.dispatch(tilvane::parseJson(text))); });
    if (direct != whole) __builtin_trap();
  }
  return 0;
}
