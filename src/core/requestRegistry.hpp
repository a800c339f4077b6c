// The request registry's table. Apart from requestMap so that the runtime
// record can hold it without leading back to the module that fills it.
#pragma once

#include <cstddef>
#include <memory>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/logging.hpp"
#include "core/sharedTypes.hpp"

namespace tilvane {

// The table of registered requests. Registration may come from any thread
// (C and Python hosts register while a loop dispatches on another), so each
// entry is immutable and shared: a lookup takes a reference instead of a copy
// of the handler, and a handler replaced while it runs finishes as it began.
class RequestRegistry {
 public:
  using Entry = std::shared_ptr<const ReqFunction>;

  explicit RequestRegistry(std::size_t capacity) { table_.reserve(capacity); }

  // Registers `entry` under `name`, replacing an earlier one, and logs
  // "Adding request <name>" at `announce` (the library's own requests at
  // debug, or not at all). Throws std::invalid_argument for an empty name,
  // or a name or signature that is not UTF-8 (they are listed as JSON strings).
  void add(const std::string& name, ReqFunction entry, logging::Level announce = logging::Info);
  void insert_or_assign(const std::string& name, ReqFunction entry);
  // Null when nothing is registered under `name`.
  Entry find(const std::string& name) const;
  // As find, but throws ReqUnknownException("404 - Request unknown: \"name\"").
  Entry get(const std::string& name) const;
  // [[name, jsSignature], ...] as compact JSON: the "getRequests" reply.
  std::string listing() const;
  // The name and entry of every request, in the table's slot order.
  std::vector<std::pair<std::string, Entry>> entries() const;
  bool contains(const std::string& name) const { return find(name) != nullptr; }
  bool empty() const;
  std::size_t size() const;
  // For tests that put the table back as they found it.
  void erase(const std::string& name);

 private:
  mutable std::shared_mutex mutex_;
  std::unordered_map<std::string, Entry> table_;
};

}  // namespace tilvane

