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
#include <optional>
#include <system_error>

#include "core/json.hpp"
#include "core/logging.hpp"
#include "core/paths.hpp"
#include "core/text.hpp"

namespace tilvane {

namespace {

// Falls back to the path as given when it cannot be resolved.
std::string absolute(const std::string& path) {
  std::error_code ec;
  const auto abs = std::filesystem::absolute(path, ec);
  return ec ? path : abs.string();
}

// Builds a new table and throws on the first bad value, so a file is taken whole or not at all:
// {"a":"x","b":null} gives a = "x" and b = "", while {"a":1} is refused.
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

// The file a write replaces: the storage file itself or, when it is a
// symbolic link (say into a synced folder), the file the link leads to, so
// that the link stays a link and its target gets the data.
std::string fileBehindLinks(const std::string& path) {
  namespace fs = std::filesystem;
  fs::path file(path);
  for (int hops = 0; hops < 40; ++hops) {  // the kernel's own limit on a chain
    std::error_code ec;
    if (!fs::is_symlink(fs::symlink_status(file, ec))) return file.string();
    const fs::path next = fs::read_symlink(file, ec);
    if (ec) throw std::system_error(ec, "cannot read the symbolic link " + file.string());
    file = next.is_absolute() ? next : file.parent_path() / next;
  }
  throw std::system_error(ELOOP, std::generic_category(), "cannot follow the symbolic links of " + path);
}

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
  // A file the user opened up (or closed further) keeps its mode.
  if (struct stat old {}; ::stat(path.c_str(), &old) == 0 && ::fchmod(fd, old.st_mode & 0777) != 0)
    fail("cannot give " + tmp + " the mode of " + path);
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

// Moves `path` to `<path>.bad`, or to `<path>.bad.2`, `.bad.3`... when an
// earlier unreadable file holds that name: none is ever overwritten.
std::string setAside(const std::string& path) {
  for (int n = 1; n <= 1000; ++n) {
    const std::string bad = path + ".bad" + (n == 1 ? "" : "." + std::to_string(n));
    if (::renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, bad.c_str(), RENAME_NOREPLACE) == 0) return bad;
    if (errno == EEXIST) continue;
    // A file system without the no-replace flag: look first.
    if ((errno == EINVAL || errno == ENOSYS) && !std::filesystem::exists(bad)) {
      if (::rename(path.c_str(), bad.c_str()) == 0) return bad;
    } else if (errno != EINVAL && errno != ENOSYS) {
      throwErrno("cannot keep the unreadable storage file as " + bad);
    }
  }
  throw std::runtime_error("cannot keep the unreadable storage file " + path + ": every .bad name is taken");
}

void keepUnreadableFile(Storage& vars, const std::string& name, const std::string& file) {
  std::string& unreadable = vars.unreadableStorageFile;
  if (unreadable.empty() || unreadable != absolute(name)) return;
  if (!paths::isRegularFile(file)) {
    unreadable.clear();
    return;
  }
  const std::string bad = setAside(file);
  unreadable.clear();
  TILVANE_LOG(Warn, "The storage file " + file + " could not be read; it is kept as " + bad);
}

bool isOwnTempName(std::string_view name, std::string_view base) {
  // For base s.json a match has 6 + 5 + 6 = 17 characters, such as s.json.tmp.Ab12Cd; s.json.bad
  // is too short. Equal length also keeps the substr calls below in range.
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
  // Errors end up in ec, so a missing folder just ends the loop. increment sets ec anew, so a
  // failure on one entry does not stop the rest.
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (!isOwnTempName(name, base) || !it->is_regular_file(ec)) continue;
    if (fs::remove(it->path(), ec)) TILVANE_LOG(Debug, "Removed stale temporary file " + name);
  }
}

}  // namespace

void storage::initStorage(Storage& vars, const std::string& fileName) {
  std::lock_guard lock(vars.mutex);
  try {
    if (!fileName.empty()) vars.storageFile = fileName;
    const std::string& path = vars.storageFile;
    removeStaleTempFiles(fileBehindLinks(path));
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
    logging::printLine("Loaded " + std::to_string(vars.storage.size()) + " stored values from " + path);
  } catch (const std::exception&) {
    logging::printLine("Couldn't read storage");
  }
}

std::string storage::getStoredVal(const Storage& vars, const std::string& key) {
  std::lock_guard lock(vars.mutex);
  const auto& table = vars.storage;
  const auto it = table.find(key);
  return it == table.end() ? std::string() : it->second;
}

// A value that cannot be written is a failed request: the table is put back
// as it was, so that memory and file agree, and the error reaches the page.
std::string storage::setStoredVal(Storage& vars, const std::string& key, const std::string& value) {
  std::lock_guard lock(vars.mutex);
  std::optional<std::string> previous;
  if (const auto it = vars.storage.find(key); it != vars.storage.end()) previous = it->second;
  if (value.empty())
    vars.storage.erase(key);
  else
    vars.storage.insert_or_assign(key, value);
  try {
    const nlohmann::json doc(vars.storage);  // member order carries no meaning here
    const std::string file = fileBehindLinks(vars.storageFile);
    keepUnreadableFile(vars, vars.storageFile, file);
    writeAtomically(file, doc.dump());
  } catch (const std::exception& e) {
    if (previous)
      vars.storage.insert_or_assign(key, std::move(*previous));
    else
      vars.storage.erase(key);
    const std::string message = "error setting storage key '" + key + "': " + e.what();
    logging::printLine(message);
    throw std::runtime_error(message);
  }
  return {};
}

void storage::removeStoredVal(Storage& vars, const std::string& key) { setStoredVal(vars, key, {}); }

}  // namespace tilvane
