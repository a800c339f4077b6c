#include "core/servedFiles.hpp"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <utility>

namespace tilvane::servedFiles {

int openFolder(const std::string& folder) { return ::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC); }

bool lexicallyInside(std::string_view path, std::string_view folder) {
  return path.size() > folder.size() && path.starts_with(folder) && path[folder.size()] == '/';
}

int openBeneath(int folderFd, const std::string& folder, const std::string& relative) {
  const int flags = O_RDONLY | O_CLOEXEC | O_NONBLOCK;  // a FIFO must not block the loop
  if (folderFd < 0) return -1;
  open_how how{};
  how.flags = flags;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
  const long fd = ::syscall(SYS_openat2, folderFd, relative.c_str(), &how, sizeof how);
  const int err = errno;
  // EXDEV is also an absolute symlink, which may well lead back inside;
  // that case and kernels before 5.6 compare the resolved locations.
  if (fd >= 0 || (err != ENOSYS && err != EXDEV)) {
    errno = err;
    return static_cast<int>(fd);
  }
  char resolvedFolder[PATH_MAX], resolvedFile[PATH_MAX];
  const std::string path = folder + "/" + relative;
  if (!::realpath(folder.c_str(), resolvedFolder) || !::realpath(path.c_str(), resolvedFile)) return -1;
  if (!lexicallyInside(resolvedFile, resolvedFolder)) {
    errno = EXDEV;
    return -1;
  }
  const int opened = ::open(resolvedFile, flags | O_NOFOLLOW);
  if (opened < 0) return -1;
  // What was opened, not what the name meant a moment earlier, must be inside.
  char openedPath[PATH_MAX];
  const std::string link = "/proc/self/fd/" + std::to_string(opened);
  const ssize_t n = ::readlink(link.c_str(), openedPath, sizeof openedPath - 1);
  if (n > 0) openedPath[n] = '\0';
  if (n <= 0 || !lexicallyInside(openedPath, resolvedFolder)) {
    ::close(opened);
    errno = EXDEV;
    return -1;
  }
  return opened;
}

std::string_view extensionOf(std::string_view path) {
  const std::string_view name = path.substr(path.rfind('/') + 1);
  for (std::size_t i = name.size(); i-- > 1;) {
    if (name[i] != '.') continue;
    if (i + 1 < name.size() && name[i + 1] != '.') return name.substr(i);
  }
  return {};
}

std::string_view mediaTypeFor(std::string_view path) {
  // Text types name their charset: the page's files are UTF-8.
  static constexpr std::pair<std::string_view, std::string_view> table[] = {
      {".json", "application/json;charset=utf-8"}, {".js", "text/javascript;charset=utf-8"},
      // Browsers run a module script only when it comes as JavaScript.
      {".mjs", "text/javascript;charset=utf-8"},   {".css", "text/css;charset=utf-8"},
      {".txt", "text/plain;charset=utf-8"},        {".map", "application/octet-stream"},
      {".html", "text/html;charset=utf-8"},        {".htm", "text/html;charset=utf-8"},
      {".xml", "application/xml"},                 {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},                     {".png", "image/png"},
      {".gif", "image/gif"},                       {".webp", "image/webp"},
      {".svg", "image/svg+xml"},                   {".ico", "image/x-icon"},
      {".wasm", "application/wasm"},               {".woff", "font/woff"},
      {".woff2", "font/woff2"},                    {".ttf", "font/ttf"},
      {".otf", "font/otf"},                        {".avif", "image/avif"},
      {".mp4", "video/mp4"},                       {".webm", "video/webm"},
      {".mp3", "audio/mpeg"},                      {".ogg", "audio/ogg"},
      {".pdf", "application/pdf"},
  };
  const std::string_view extension = extensionOf(path);
  for (const auto& [ext, type] : table)
    if (ext == extension) return type;
  return {};
}

}  // namespace tilvane::servedFiles
