// The registry entries of each handler shape: the adapters that turn the
// request's "data" value into the handler's arguments.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include "core/requestRegistry.hpp"
#include "tilvane/tilvane.hpp"

namespace tilvane::requestMap {

// Registers "getRequests" when the registry is empty.
void init(RequestRegistry& registry);

ReqFunction jsonEntry(JsonHandler callback, std::string jsSignature);
ReqFunction deferredEntry(const std::string& request, DeferredHandler callback, std::string jsSignature);
ReqFunction noArgEntry(NoArgHandler callback);
ReqFunction oneStringEntry(const std::string& request, OneStringHandler callback);
ReqFunction twoStringEntry(const std::string& request, TwoStringHandler callback);

// The adapters of the one- and two-string forms, for the request named.
JsonHandler oneStringAdapter(std::string request, std::shared_ptr<const OneStringHandler> callback);
JsonHandler twoStringAdapter(std::string request, std::shared_ptr<const TwoStringHandler> callback);

// Elements of an array, members of an object, 0 for anything else.
std::size_t elementCount(const Json& value);

}  // namespace tilvane::requestMap
