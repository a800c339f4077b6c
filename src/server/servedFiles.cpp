#include "server/servedFiles.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <cstdint>
#include <optional>
#include <system_error>

#include <boost/asio/error.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/system/system_error.hpp>

#include "core/servedFiles.hpp"

namespace tilvane::server {

PieceBufferData PieceBuffers::take() {
  if (free_.empty())
    return PieceBufferData(
        static_cast<char*>(::operator new[](filePieceBytes, std::align_val_t{PieceBufferDelete::pieceAlignment})));
  auto buffer = std::move(free_.back());
  free_.pop_back();
  return buffer;
}

void PieceBuffers::give(PieceBufferData buffer) {
  if (buffer && free_.size() < maxKept) free_.push_back(std::move(buffer));
}

ServedFile::~ServedFile() {
  if (fd >= 0) ::close(fd);
}

namespace {

// With no descriptor left a file that may well be there cannot be looked
// at: that is the server's trouble, not a missing file.
void throwIfOutOfDescriptors(int err) {
  if (err == EMFILE || err == ENFILE) throw OutOfDescriptors{std::strerror(err)};
}

}  // namespace

int ServedFolder::fdFor(const std::string& folder) {
  if (fd_ < 0 || path_ != folder) {
    forget();
    fd_ = servedFiles::openFolder(folder);
    path_ = folder;
  }
  return fd_;
}

void ServedFolder::forget() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  path_.clear();
}

std::shared_ptr<ServedFile> ServedFolder::open(const std::string& folder, const std::string& potentialFilename) {
  if (!servedFiles::lexicallyInside(potentialFilename, folder)) return nullptr;
  std::string relative = potentialFilename.substr(folder.size());
  relative.erase(0, relative.find_first_not_of('/'));
  if (relative.empty()) return nullptr;
  const int folderFd = fdFor(folder);
  if (folderFd < 0) {
    throwIfOutOfDescriptors(errno);
    return nullptr;
  }
  const auto isRegularFile = [&] {
    struct stat named {};
    return ::fstatat(folderFd, relative.c_str(), &named, 0) == 0 && S_ISREG(named.st_mode);
  };
  // Most requests name no file at all (the endpoint's path has no
  // extension): a stat answers them without the cost of an open. A name with
  // an extension is most likely a file, and is opened at once.
  const bool likelyFile = !servedFiles::extensionOf(relative).empty();
  if (!likelyFile && !isRegularFile()) return nullptr;
  const int fd = servedFiles::openBeneath(folderFd, folder, relative);
  if (fd < 0) {
    const int err = errno;
    throwIfOutOfDescriptors(err);
    // A file that is there but cannot be read is an error, as before; a
    // missing one, a folder, one that leads outside or one behind a folder
    // we may not search is no file at all.
    if (err == EACCES && (!likelyFile || isRegularFile()))
      throw std::system_error(err, std::generic_category(), "cannot open: " + potentialFilename);
    return nullptr;
  }
  auto file = std::make_shared<ServedFile>(fd, 0);
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return nullptr;
  file->size = file->count = static_cast<std::uint64_t>(st.st_size);
  return file;
}

namespace {

// Digits only, at least one; a value past 2^64 - 1 saturates (it lies beyond
// any file).
std::optional<std::uint64_t> bytePosition(std::string_view digits) {
  if (digits.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (const char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
    value = value > (UINT64_MAX - digit) / 10 ? UINT64_MAX : value * 10 + digit;
  }
  return value;
}

std::string_view trimmed(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

}  // namespace

RangeAsked rangeAsked(const boost::beast::http::fields& headers, std::uint64_t size) {
  namespace http = boost::beast::http;
  const RangeAsked whole;
  if (headers.count(http::field::range) != 1 || headers.count(http::field::if_range) != 0) return whole;
  const std::string_view value = trimmed(headers[http::field::range]);
  constexpr std::string_view unit = "bytes=";
  if (value.size() < unit.size() || !boost::beast::iequals(value.substr(0, unit.size()), unit)) return whole;
  const std::string_view byteRange = trimmed(value.substr(unit.size()));
  const std::size_t dash = byteRange.find('-');
  if (dash == std::string_view::npos || byteRange.find(',') != std::string_view::npos) return whole;
  const std::string_view firstText = byteRange.substr(0, dash), lastText = byteRange.substr(dash + 1);
  const std::optional<std::uint64_t> first = bytePosition(firstText);
  const std::optional<std::uint64_t> last = bytePosition(lastText);
  if ((!first && !firstText.empty()) || (!last && !lastText.empty()) || (!first && !last)) return whole;
  if (first && last && *last < *first) return whole;
  RangeAsked part{RangeAsked::Kind::part};
  if (!first) {  // the last *last bytes
    if (*last == 0 || size == 0) return RangeAsked{RangeAsked::Kind::unsatisfiable};
    part.count = std::min(*last, size);
    part.first = size - part.count;
    return part;
  }
  if (*first >= size) return RangeAsked{RangeAsked::Kind::unsatisfiable};
  part.first = *first;
  part.count = (last ? std::min(*last, size - 1) : size - 1) - *first + 1;
  return part;
}

std::string_view contentTypeFor(std::string_view path) {
  const std::string_view type = servedFiles::mediaTypeFor(path);
  return type.empty() ? std::string_view("text/html;charset=utf-8") : type;
}

void readPiece(const ServedFile& file, std::uint64_t offset, std::size_t size, char* into) {
  std::size_t got = 0;
  while (got < size) {
    const ssize_t n = ::pread(file.fd, into + got, size - got, static_cast<off_t>(offset + got));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0)
      throw boost::system::system_error(n == 0 ? boost::asio::error::make_error_code(boost::asio::error::eof)
                                               : boost::system::error_code(errno, boost::system::system_category()));
    got += static_cast<std::size_t>(n);
  }
}

}  // namespace tilvane::server
