/*
 * Turns a request's path into an open file and a media type, refusing what leads out of the served
 * folder. A path goes through resolvePath first; its result begins with "/", which has to come off
 * before openBeneath takes it as a relative name. That call starts its lookup at the descriptor
 * from openFolder and compares resolved locations where the kernel's confined lookup gives no
 * verdict. mediaTypeFor judges by the name alone. The functions keep no state, and the caller owns
 * the descriptors it gets.
 */
#include "core/servedFiles.hpp"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <utility>

namespace tilvane::servedFiles {

int openFolder(const std::string& folder) { return ::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC); }

// The size test comes first: it keeps the index folder.size() within `path`.
bool lexicallyInside(std::string_view path, std::string_view folder) {
  return path.size() > folder.size() && path.starts_with(folder) && path[folder.size()] == '/';
}

int openBeneath(int folderFd, const std::string& folder, const std::string& relative) {
  const int flags = O_RDONLY | O_CLOEXEC | O_NONBLOCK;  // a FIFO must not block the loop
  if (folderFd < 0) return -1;
  // Zeroed, since openat2 fails with EINVAL for a mode given without a creating flag.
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
  // The resolved name holds no links, so one found now in last place was put there since;
  // O_NOFOLLOW refuses it. Changed parent folders are left to the check below.
  const int opened = ::open(resolvedFile, flags | O_NOFOLLOW);
  if (opened < 0) return -1;
  // What was opened, not what the name meant a moment earlier, must be inside.
  char openedPath[PATH_MAX];
  const std::string link = "/proc/self/fd/" + std::to_string(opened);
  // readlink writes no terminator, hence the spare byte. Without a readable /proc, n is not
  // positive and the file is refused.
  const ssize_t n = ::readlink(link.c_str(), openedPath, sizeof openedPath - 1);
  if (n > 0) openedPath[n] = '\0';
  if (n <= 0 || !lexicallyInside(openedPath, resolvedFolder)) {
    ::close(opened);
    // Set after close, which may change errno itself.
    errno = EXDEV;
    return -1;
  }
  return opened;
}

namespace {

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes in a single pass, so "%252e" becomes "%2e" and stays that way. A "+" is kept as it is.
std::optional<std::string> percentDecoded(std::string_view path) {
  std::string out;
  out.reserve(path.size());
  for (std::size_t i = 0; i < path.size(); ++i) {
    if (path[i] != '%') {
      out += path[i];
      continue;
    }
    // Two digits must follow: "%4" stops here (0 + 2 >= 2), "%41" goes on and gives 4 * 16 + 1, an
    // "A".
    if (i + 2 >= path.size()) return std::nullopt;
    const int high = hexValue(path[i + 1]), low = hexValue(path[i + 2]);
    if (high < 0 || low < 0) return std::nullopt;
    const char byte = static_cast<char>(high * 16 + low);
    // A "/" inside a segment would be read as a separator; NUL ends a name.
    if (byte == '/' || byte == '\0') return std::nullopt;
    out += byte;
    i += 2;
  }
  return out;
}

// Well-formed UTF-8: no overlong forms, no surrogates, nothing past U+10FFFF.
bool isUtf8(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    std::size_t length = 0;
    std::uint32_t point = 0;
    if (c < 0x80) {
      ++i;
      continue;
    }
    if ((c & 0xE0) == 0xC0) length = 2, point = c & 0x1F;
    else if ((c & 0xF0) == 0xE0) length = 3, point = c & 0x0F;
    else if ((c & 0xF8) == 0xF0) length = 4, point = c & 0x07;
    else return false;
    if (i + length > text.size()) return false;
    for (std::size_t k = 1; k < length; ++k) {
      const auto next = static_cast<unsigned char>(text[i + k]);
      if ((next & 0xC0) != 0x80) return false;
      point = (point << 6) | (next & 0x3F);
    }
    // Indexed by sequence length, to catch overlong forms: C0 AF decodes to 0x2F, a "/", but two
    // bytes must encode at least 0x80.
    constexpr std::uint32_t smallest[] = {0, 0, 0x80, 0x800, 0x10000};
    if (point < smallest[length] || point > 0x10FFFF || (point >= 0xD800 && point <= 0xDFFF)) return false;
    i += length;
  }
  return true;
}

// RFC 3986, 5.2.4.
std::string removeDotSegments(std::string_view input) {
  std::string output;
  output.reserve(input.size());
  // Cuts the last segment together with its slash. Empty output stays empty, so "/../x" gives "/x"
  // and cannot climb above the root.
  const auto dropLastSegment = [&output] {
    const auto slash = output.rfind('/');
    output.resize(slash == std::string::npos ? 0 : slash);
  };
  // For "/a/b/../c" the output grows to "/a/b", then "/../" shrinks it to "/a" and leaves "/c" to
  // append: "/a/c".
  while (!input.empty()) {
    if (input.starts_with("../")) {
      input.remove_prefix(3);
    } else if (input.starts_with("./")) {
      input.remove_prefix(2);
    } else if (input.starts_with("/./")) {
      input.remove_prefix(2);
    } else if (input == "/.") {
      input = "/";
    } else if (input.starts_with("/../")) {
      input.remove_prefix(3);
      dropLastSegment();
    } else if (input == "/..") {
      input = "/";
      dropLastSegment();
    } else if (input == "." || input == "..") {
      input = {};
    } else {
      // The search starts at 1 to pass the segment's own leading slash. Empty segments are
      // therefore copied too, and "//a" stays "//a".
      const auto end = input.find('/', 1);
      const std::string_view segment = input.substr(0, end);
      output += segment;
      input.remove_prefix(segment.size());
    }
  }
  return output;
}

}  // namespace

// Decoding has to precede dot removal, or "/a/%2e%2e/b" would keep a hidden ".."; in this order it
// becomes "/b". A "?" is not cut off but counts as part of the name.
std::optional<std::string> resolvePath(std::string_view path) {
  std::optional<std::string> decoded = percentDecoded(path);
  if (!decoded || !isUtf8(*decoded)) return std::nullopt;
  // A target without its leading "/" ("x.txt") names the same file.
  if (!decoded->starts_with('/')) decoded->insert(0, 1, '/');
  std::string resolved = removeDotSegments(*decoded);
  if (!resolved.starts_with('/')) resolved.insert(0, 1, '/');
  return resolved;
}

std::string_view extensionOf(std::string_view path) {
  const std::string_view name = path.substr(path.rfind('/') + 1);
  // Stops before index 0, so ".profile" has no extension. "a.tar.gz" gives ".gz", and "a..js"
  // gives ".js". The result is a view into `path` and lives no longer than its text.
  for (std::size_t i = name.size(); i-- > 1;) {
    if (name[i] != '.') continue;
    if (i + 1 < name.size() && name[i + 1] != '.') return name.substr(i);
  }
  return {};
}

// The returned view points at a string literal, so it outlives `path`.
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
