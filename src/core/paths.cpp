/*
 * Locates files relative to the running program and reads them whole. The executable's path comes
 * from the /proc/self/exe link and is cut at its last slash into folder and name; the name then
 * decides whether a relative page path starts from that folder or from the working directory.
 * Nothing is cached, so a later lookup asks the system again.
 */
#include "core/paths.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "tilvane/tilvane.hpp"

namespace tilvane {

namespace paths {

bool isRegularFile(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::string readFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw std::system_error(errno, std::generic_category(), "cannot open: " + path);
  struct stat st {};
  std::string content;
  // One byte beyond the size, so the read that sees the end needs no growth.
  if (::fstat(fd, &st) == 0 && st.st_size > 0) content.resize(static_cast<std::size_t>(st.st_size) + 1);
  std::size_t used = 0;
  for (;;) {
    // For a 10-byte file the buffer holds 11: a first read that returns 10 leaves one free byte
    // for the read that returns 0. A reported size of 0, as for files under /proc, starts with an
    // empty buffer and grows here.
    if (used == content.size()) content.resize(content.size() + 4096);  // grew, or no size known
    const ssize_t n = ::read(fd, content.data() + used, content.size() - used);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // close may overwrite errno, so the read's error is saved first.
      const int err = errno;
      ::close(fd);
      throw std::system_error(err, std::generic_category(), "cannot read: " + path);
    }
    if (n == 0) break;
    used += static_cast<std::size_t>(n);
  }
  ::close(fd);
  content.resize(used);
  return content;
}

namespace {
std::string executablePath() {
  std::string buf(4096, '\0');
  const ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
  if (n <= 0) return {};
  // readlink writes no terminating NUL; its return value is the length.
  buf.resize(static_cast<std::size_t>(n));
  return buf;
}
}  // namespace

std::string executableDir() { return parentDir(executablePath()); }

std::string executableName() {
  const std::string p = executablePath();
  const auto slash = p.rfind('/');
  return slash == std::string::npos ? p : p.substr(slash + 1);
}

std::string currentWorkingDir() {
  std::string buf(4096, '\0');
  if (!::getcwd(buf.data(), buf.size())) return ".";
  buf.resize(std::char_traits<char>::length(buf.c_str()));
  return buf;
}

std::string parentDir(const std::string& path) {
  const auto slash = path.rfind('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

}  // namespace paths

std::string getCurrentAppDir() {
  const std::string name = paths::executableName();
  // Under an interpreter the executable's folder is the interpreter's, not the application's.
  if (name.starts_with("python") || name.starts_with("platform-python"))
    return paths::currentWorkingDir();
  return paths::executableDir();
}

std::pair<std::string, std::string> getAbsPath(const std::string& indexHtmlFile) {
  const auto sep = indexHtmlFile.find_last_of("?#");
  std::string path = sep == std::string::npos ? indexHtmlFile : indexHtmlFile.substr(0, sep);
  std::string suffix = sep == std::string::npos ? std::string() : indexHtmlFile.substr(sep);
  // With the application folder /opt/app, "ui/index.html#top" gives "/opt/app/ui/index.html" and
  // "#top".
  if (!path.starts_with('/')) path = getCurrentAppDir() + "/" + path;
  return {std::move(path), std::move(suffix)};
}

}  // namespace tilvane
