#pragma once

#include <string>

namespace tilvane::paths {

bool isRegularFile(const std::string& path);
// Whole file content; throws std::system_error ("cannot open: <path>") on failure.
std::string readFile(const std::string& path);
// Folder of the running executable (no trailing "/").
std::string executableDir();
std::string executableName();
std::string currentWorkingDir();
// Everything before the last "/" (no trailing "/"), "" when there is none.
std::string parentDir(const std::string& path);

}  // namespace tilvane::paths
