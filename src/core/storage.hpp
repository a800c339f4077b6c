// The page's persistent key-value table, mirrored in one JSON file.
#pragma once

#include <mutex>
#include <string>
#include <unordered_map>

namespace tilvane {

struct Storage {
  std::unordered_map<std::string, std::string> storage;
  std::string storageFile = "storage.json";
  // A storage file that failed to load (absolute path), kept aside before it
  // is first replaced.
  std::string unreadableStorageFile;
  // Once enableStorage has run: native code may then read and write it.
  bool enabled = false;
  // The page's requests and native code on any thread share the table and
  // its file; each read or change (with its file write) holds this.
  mutable std::mutex mutex;

  Storage() { storage.reserve(32); }
};

namespace storage {

// Loads the storage file into the table; never throws.
void initStorage(Storage& vars, const std::string& fileName);
std::string getStoredVal(const Storage& vars, const std::string& key);
std::string setStoredVal(Storage& vars, const std::string& key, const std::string& value);
// As setStoredVal with an empty value.
void removeStoredVal(Storage& vars, const std::string& key);

}  // namespace storage
}  // namespace tilvane
