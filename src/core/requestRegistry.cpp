#include "core/requestRegistry.hpp"

#include <mutex>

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
