// The page's persistent key-value table, mirrored in one JSON file.
#pragma once

#include <string>
#include <unordered_map>

namespace tilvane {

struct Storage {
  std::unordered_map<std::string, std::string> storage;
  std::string storageFile = "storage.json";
  // A storage file that failed to load (absolute path), kept aside before it
  // is first replaced.
  std::string unreadableStorageFile;

  Storage() { storage.reserve(32); }
};

namespace storage {

// Loads the storage file into the table; never throws.
void initStorage(Storage& vars, const std::string& fileName);
std::string getStoredVal(const Storage& vars, const std::string& key);
std::string setStoredVal(Storage& vars, const std::string& key, const std::string& value);

}  // namespace storage
}  // namespace tilvane
