// The page's persistent key-value table, mirrored in one JSON file.
#include "core/storage.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <optional>
#include <system_error>

#include "core/json.hpp"
#include "core/logging.hpp"
#include "core/paths.hpp"
#include "core/text.hpp"

namespace tilvane {

namespace {

std::string absolute(const std::string& path) {
  std::error_code ec;
  const auto abs = std::filesystem::absolute(path, ec);
  return ec ? path : abs.string();
}

void printLine(const std::string& text) {
  std::cout << text << '\n' << std::flush;
}

std::unordered_map<std::string, std::string> parseTable(const std::string& text) {
  const Json doc = parseJson(text);
  if (!doc.is_object()) throw std::runtime_error("storage file does not hold a JSON object");
  std::unordered_map<std::string, std::string> table;
  table.reserve(std::max<std::size_t>(32, doc.size()));
  for (const auto& [key, value] : doc.items()) {
    if (value.is_string())
      table.insert_or_assign(key, value.get<std::string>());
    else if (value.is_null())
      table.insert_or_assign(key, std::string());
    else
      throw std::runtime_error("storage value of '" + key + "' is neither a string nor null");
  }
  return table;
}

void throwErrno(const std::string& what) {
  throw std::system_error(errno, std::generic_category(), what);
}

// Writes through a temporary file in the same folder and renames it over the
// old one, so a crash or a full disk never leaves a half-written file.
constexpr std::string_view kTempInfix = ".tmp.";
constexpr std::size_t kTempSuffixLength = 6;  // the XXXXXX of mkstemp

void writeAtomically(const std::string& path, const std::string& content) {
  std::string tmp = path + std::string(kTempInfix) + std::string(kTempSuffixLength, 'X');
  const int fd = ::mkstemp(tmp.data());  // mode 0600: values may be secrets
  if (fd < 0) throwErrno("cannot create a temporary file beside " + path);
  auto fail = [&](const std::string& what) {
    const int saved = errno;
    ::close(fd);
    ::unlink(tmp.c_str());
    errno = saved;
    throwErrno(what);
  };
  for (std::size_t done = 0; done < content.size();) {
    const ssize_t n = ::write(fd, content.data() + done, content.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      fail("cannot write " + tmp);
    }
    done += static_cast<std::size_t>(n);
  }
  if (::fsync(fd) != 0) fail("cannot flush " + tmp);
  if (::close(fd) != 0) {
    ::unlink(tmp.c_str());
    throwErrno("cannot close " + tmp);
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    const int saved = errno;
    ::unlink(tmp.c_str());
    errno = saved;
    throwErrno("cannot replace " + path);
  }
  const std::string dir = paths::parentDir(path);
  if (const int dfd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY); dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
}

void keepUnreadableFile(Storage& vars, const std::string& path) {
  std::string& unreadable = vars.unreadableStorageFile;
  if (unreadable.empty() || unreadable != absolute(path)) return;
  const std::string bad = path + ".bad";
  if (paths::isRegularFile(path) && ::rename(path.c_str(), bad.c_str()) != 0)
    throwErrno("cannot keep the unreadable storage file as " + bad);
  unreadable.clear();
  TILVANE_LOG(Warn, "The storage file " + path + " could not be read; it is kept as " + bad);
}

bool isOwnTempName(std::string_view name, std::string_view base) {
  if (name.size() != base.size() + kTempInfix.size() + kTempSuffixLength) return false;
  if (!name.starts_with(base) || name.substr(base.size(), kTempInfix.size()) != kTempInfix)
    return false;
  for (const char c : name.substr(base.size() + kTempInfix.size()))
    if (!std::isalnum(static_cast<unsigned char>(c))) return false;
  return true;
}

// A process ended between creating and renaming its temporary file leaves it
// behind; only names of exactly that pattern, beside this storage file, go.
void removeStaleTempFiles(const std::string& path) {
  namespace fs = std::filesystem;
  const fs::path file(path);
  const std::string base = file.filename().string();
  const fs::path dir = file.has_parent_path() ? file.parent_path() : fs::path(".");
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (!isOwnTempName(name, base) || !it->is_regular_file(ec)) continue;
    if (fs::remove(it->path(), ec)) TILVANE_LOG(Debug, "Removed stale temporary file " + name);
  }
}

}  // namespace

void storage::initStorage(Storage& vars, const std::string& fileName) {
  try {
    if (!fileName.empty()) vars.storageFile = fileName;
    const std::string& path = vars.storageFile;
    removeStaleTempFiles(path);
    if (!paths::isRegularFile(path)) return;
    const std::string text = paths::readFile(path);
    if (isBlank(text)) return;
    try {
      vars.storage = parseTable(text);
    } catch (...) {
      vars.unreadableStorageFile = absolute(path);
      throw;
    }
    // The values may be secrets, so only the count is shown.
    printLine("Loaded " + std::to_string(vars.storage.size()) + " stored values from " + path);
  } catch (const std::exception&) {
    printLine("Couldn't read storage");
  }
}

std::string storage::getStoredVal(const Storage& vars, const std::string& key) {
  const auto& table = vars.storage;
  const auto it = table.find(key);
  return it == table.end() ? std::string() : it->second;
}

// A value that cannot be written is a failed request: the table is put back
// as it was, so that memory and file agree, and the error reaches the page.
std::string storage::setStoredVal(Storage& vars, const std::string& key, const std::string& value) {
  std::optional<std::string> previous;
  if (const auto it = vars.storage.find(key); it != vars.storage.end()) previous = it->second;
  if (value.empty())
    vars.storage.erase(key);
  else
    vars.storage.insert_or_assign(key, value);
  try {
    const nlohmann::json doc(vars.storage);  // member order carries no meaning here
    keepUnreadableFile(vars, vars.storageFile);
    writeAtomically(vars.storageFile, doc.dump());
  } catch (const std::exception& e) {
    if (previous)
      vars.storage.insert_or_assign(key, std::move(*previous));
    else
      vars.storage.erase(key);
    const std::string message = "error setting storage key '" + key + "': " + e.what();
    printLine(message);
    throw std::runtime_error(message);
  }
  return {};
}

}  // namespace tilvane
