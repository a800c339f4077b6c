#include "core/requestRegistry.hpp"

#include <mutex>
#include <stdexcept>

#include "core/errorKinds.hpp"
#include "core/json.hpp"
#include "core/logging.hpp"

namespace tilvane {

void RequestRegistry::insert_or_assign(const std::string& name, ReqFunction entry) {
  auto shared = std::make_shared<const ReqFunction>(std::move(entry));
  // Let go of outside the lock: the last reference to a Python callable takes
  // the GIL, which a thread waiting here may hold.
  Entry replaced;
  std::unique_lock lock(mutex_);
  replaced = std::exchange(table_.try_emplace(name, nullptr).first->second, std::move(shared));
  lock.unlock();
}

// Names and signatures are written into the "getRequests" reply as JSON
// strings: one that is not UTF-8 would make that reply fail for good.
void RequestRegistry::add(const std::string& name, ReqFunction entry, logging::Level announce) {
  // Every message whose "request" is not a string looks up the empty name: a
  // handler there would answer what no page asked for.
  if (name.empty()) throw std::invalid_argument("Cannot add a request without a name");
  if (!isValidUtf8(name)) throw std::invalid_argument("Cannot add a request whose name is not valid UTF-8");
  if (!isValidUtf8(entry.jsSignature))
    throw std::invalid_argument("Cannot add request '" + name + "': its signature is not valid UTF-8");
  insert_or_assign(name, std::move(entry));
  if (announce != logging::None && logging::enabled(announce)) logging::log(announce, "Adding request " + name);
}

RequestRegistry::Entry RequestRegistry::get(const std::string& name) const {
  Entry entry = find(name);
  // The name as the page sent it, so that a mistyped one shows.
  if (!entry)
    throw ReqUnknownException(std::string(errorKinds::requestUnknown) + ": " +
                              Json(name).dump(-1, ' ', false, Json::error_handler_t::replace));
  return entry;
}

std::string RequestRegistry::listing() const {
  Json list = Json::array();
  for (const auto& [name, entry] : entries()) list.push_back(Json::array({name, entry->jsSignature}));
  return list.dump();
}

RequestRegistry::Entry RequestRegistry::find(const std::string& name) const {
  std::shared_lock lock(mutex_);
  const auto it = table_.find(name);
  return it == table_.end() ? nullptr : it->second;
}

std::vector<std::pair<std::string, RequestRegistry::Entry>> RequestRegistry::entries() const {
  std::shared_lock lock(mutex_);
  return {table_.begin(), table_.end()};
}

bool RequestRegistry::empty() const {
  std::shared_lock lock(mutex_);
  return table_.empty();
}

std::size_t RequestRegistry::size() const {
  std::shared_lock lock(mutex_);
  return table_.size();
}

void RequestRegistry::erase(const std::string& name) {
  Entry removed;  // as in insert_or_assign
  std::unique_lock lock(mutex_);
  if (const auto it = table_.find(name); it != table_.end()) {
    removed = std::move(it->second);
    table_.erase(it);
  }
  lock.unlock();
}

}  // namespace tilvane
