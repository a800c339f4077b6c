#include "capi/cHandler.hpp"

#include <cxxabi.h>

#include <cstddef>
#include <vector>

namespace tilvane::capi {

namespace {

std::size_t elementCount(const Json& value) {
  return value.is_array() || value.is_object() ? value.size() : 0;
}

// Elements are read with at(), so an object with members fails here with the
// JSON library's type error, before the handler is called, exactly as the
// native one- and two-string handlers do.
std::vector<std::string> argumentTexts(const std::string& request, const Json& values) {
  const std::size_t n = elementCount(values);
  std::vector<std::string> texts;
  texts.reserve(n + 1);
  texts.push_back(request);
  for (std::size_t i = 0; i < n; ++i) texts.push_back(parseAny(values.at(i)));
  return texts;
}

}  // namespace

DeferredHandler cDeferredHandler(std::string request, tilvane_deferred_callback callback,
                                 void* userData) {
  return [request = std::move(request), callback, userData](const Json& values, Reply reply) {
    std::vector<std::string> texts = argumentTexts(request, values);
    std::vector<char*> argv;
    argv.reserve(texts.size() + 1);
    for (auto& t : texts) argv.push_back(t.data());
    argv.push_back(nullptr);
    // The handle is the C side's from here on; a C callback cannot throw, so
    // nothing between the allocation and the call can lose it.
    auto* handle = new tilvane_reply{std::move(reply)};
    callback(static_cast<int>(texts.size()), argv.data(), handle, userData);
  };
}

JsonHandler cHandler(std::string request, tilvane_argc_argv_rstr_callback callback,
                     tilvane_free_func freeFunc) {
  return [request = std::move(request), callback, freeFunc](const Json& values) -> std::string {
    std::vector<std::string> texts = argumentTexts(request, values);
    std::vector<char*> argv;
    argv.reserve(texts.size() + 1);
    for (auto& t : texts) argv.push_back(t.data());
    argv.push_back(nullptr);

    try {
      char* returned = callback(static_cast<int>(texts.size()), argv.data());
      std::string reply = returned ? returned : "";
      // An empty string stays the handler's: it may be a static "".
      if (freeFunc && (!returned || *returned)) freeFunc(returned);
      return reply;
    } catch (abi::__forced_unwind&) {
      throw;
    } catch (...) {
      logMessage(5, "Internal error calling '" + request + "'");
      return {};
    }
  };
}

}  // namespace tilvane::capi
