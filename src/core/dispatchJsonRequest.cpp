#include <cxxabi.h>

#include "core/globals.hpp"
#include "core/requestLogger.hpp"
#include "core/requestMap.hpp"

namespace tilvane {

namespace {

// Every boundary above answers std::exception kinds; anything else thrown by
// a handler (`throw 42;`) would pass all of them and drop the connection or
// the page's request without a reply.
std::string callHandler(const JsonHandler& callback, const Json& data) {
  try {
    return callback(data);
  } catch (abi::__forced_unwind&) {
    throw;
  } catch (const std::exception&) {
    throw;
  } catch (...) {
    throw std::runtime_error("the request handler failed with an unknown error");
  }
}

}  // namespace

std::string dispatchJsonRequest(const Json& jsonMessage) {
  if (!jsonMessage.is_object())
    throw Json::type_error::create(302, "request message must be a JSON object, not " +
                                            std::string(jsonMessage.type_name()),
                                   &jsonMessage);

  const Json& requestMember = jsonMessage.at("request");
  const std::string name =
      requestMember.is_string() ? requestMember.get_ref<const std::string&>() : std::string();

  if (name == "getGlobalToken")
    return Json{{"useGlobalToken", tilvaneSettings.useGlobalToken}}.dump();

  if (tilvaneVars->requestLogger) requestLogger::record(jsonMessage.dump());

  const JsonHandler callback = requestMap::getCallbackFunc(name);
  return callHandler(callback, jsonMessage.at("data"));
}

}  // namespace tilvane
