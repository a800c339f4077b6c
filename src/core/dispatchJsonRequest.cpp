#include "core/globals.hpp"
#include "core/requestLogger.hpp"
#include "core/requestMap.hpp"

namespace tilvane {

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
  return callback(jsonMessage.at("data"));
}

}  // namespace tilvane
