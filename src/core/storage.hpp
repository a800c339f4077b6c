#pragma once

#include <string>

namespace tilvane::storage {

// Loads the storage file into the table; never throws.
void initStorage(const std::string& fileName);
std::string getStoredVal(const std::string& key);
std::string setStoredVal(const std::string& key, const std::string& value);

}  // namespace tilvane::storage
