#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include "core/requestRegistry.hpp"
#include "tilvane/tilvane.hpp"

namespace tilvane::requestMap {

// Registers "getRequests" when the registry is empty.
void init();

// Throws ReqUnknownException("404 - Request unknown") for an unknown name.
JsonHandler getCallbackFunc(const std::string& request);

// The entry of `request`, shared with the table. Throws as getCallbackFunc does.
RequestRegistry::Entry getEntry(const std::string& request);

// The adapters of the one- and two-string forms, for the request named.
JsonHandler oneStringAdapter(std::string request, std::shared_ptr<const OneStringHandler> callback);
JsonHandler twoStringAdapter(std::string request, std::shared_ptr<const TwoStringHandler> callback);

// [[name, jsSignature], ...] as compact JSON.
std::string getRequests();

// Elements of an array, members of an object, 0 for anything else.
std::size_t elementCount(const Json& value);

}  // namespace tilvane::requestMap
