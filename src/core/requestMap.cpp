#include "core/requestMap.hpp"

#include "core/globals.hpp"
#include "core/json.hpp"
#include "core/logging.hpp"

namespace tilvane {

namespace {

// Names and signatures are written into the "getRequests" reply as JSON
// strings: one that is not UTF-8 would make that reply fail for good.
void store(const std::string& request, JsonHandler callback, std::string jsSignature) {
  if (!isValidUtf8(request))
    throw std::invalid_argument("Cannot add a request whose name is not valid UTF-8");
  if (!isValidUtf8(jsSignature))
    throw std::invalid_argument("Cannot add request '" + request +
                                "': its signature is not valid UTF-8");
  tilvaneVars->reqMapStore.insert_or_assign(request,
                                            ReqFunction{std::move(callback), std::move(jsSignature)});
  TILVANE_LOG(Info, "Adding request " + request);
}

}  // namespace

std::string parseAny(const Json& value) {
  if (value.is_string()) return value.get_ref<const std::string&>();
  return value.dump();
}

void add(const std::string& request, JsonHandler callback, const std::string& jsSignature) {
  store(request, std::move(callback), jsSignature);
}

void add(const std::string& request, NoArgHandler callback) {
  store(request, [callback = std::move(callback)](const Json&) { return callback(); }, "");
}

// Elements are read with at(), so an object that has members fails there with
// the JSON library's type error before the handler is called.
void add(const std::string& request, OneStringHandler callback) {
  store(
      request,
      [request, callback = std::move(callback)](const Json& values) {
        if (requestMap::elementCount(values) == 0)
          throw ServerException("Called request '" + request +
                                "' needs to contain at least 1 argument");
        return callback(parseAny(values.at(0)));
      },
      "string");
}

void add(const std::string& request, TwoStringHandler callback) {
  store(
      request,
      [request, callback = std::move(callback)](const Json& values) {
        if (requestMap::elementCount(values) < 2)
          throw ServerException("Called request '" + request + "' contains less than 2 arguments");
        return callback(parseAny(values.at(0)), parseAny(values.at(1)));
      },
      "string, string");
}

namespace requestMap {

std::size_t elementCount(const Json& value) {
  return value.is_array() || value.is_object() ? value.size() : 0;
}

void init() {
  if (tilvaneVars->reqMapStore.empty()) add("getRequests", NoArgHandler(getRequests));
}

JsonHandler getCallbackFunc(const std::string& request) {
  const auto& table = tilvaneVars->reqMapStore;
  const auto it = table.find(request);
  if (it == table.end()) throw ReqUnknownException("404 - Request unknown");
  return it->second.nativeCallback;
}

std::string getRequests() {
  Json list = Json::array();
  for (const auto& [name, entry] : tilvaneVars->reqMapStore)
    list.push_back(Json::array({name, entry.jsSignature}));
  return list.dump();
}

}  // namespace requestMap
}  // namespace tilvane
