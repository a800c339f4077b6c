// Files of the served folder on their way out: opened beneath the folder
// (core/servedFiles), typed, and read piece by piece into reused buffers.
#pragma once

#include <cstdint>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include <boost/beast/http/fields.hpp>

namespace tilvane::server {

// A file (or the part of one a range asks for) of at most this size is read
// into one buffer and sent with its head in one write; a larger one goes from
// the page cache to the socket by sendfile, never through a buffer of ours.
inline constexpr std::size_t filePieceBytes = 64 * 1024;

// A buffer a file's pieces are read into. Page-aligned, as the page cache
// it is copied from: the kernel's copy into a buffer at another offset within
// its page ran several times slower.
struct PieceBufferDelete {
  void operator()(char* data) const { ::operator delete[](data, std::align_val_t{pieceAlignment}); }
  static constexpr std::size_t pieceAlignment = 4096;
};
using PieceBufferData = std::unique_ptr<char[], PieceBufferDelete>;

// Piece buffers of finished replies, kept for the next file: a fresh buffer
// per request would be faulted in page by page each time. Loop thread only.
class PieceBuffers {
 public:
  PieceBufferData take();
  void give(PieceBufferData buffer);

 private:
  static constexpr std::size_t maxKept = 16;
  std::vector<PieceBufferData> free_;
};

// One piece buffer, taken for a reply and given back when it is written.
class PieceBuffer {
 public:
  explicit PieceBuffer(PieceBuffers& buffers) : buffers_(buffers), data_(buffers.take()) {}
  ~PieceBuffer() { buffers_.give(std::move(data_)); }
  PieceBuffer(const PieceBuffer&) = delete;
  PieceBuffer& operator=(const PieceBuffer&) = delete;
  char* data() const { return data_.get(); }

 private:
  PieceBuffers& buffers_;
  PieceBufferData data_;
};

// A file sent from the file itself in pieces, never held in memory.
struct ServedFile {
  ServedFile(int f, std::uint64_t n) : fd(f), size(n) {}
  ~ServedFile();
  ServedFile(const ServedFile&) = delete;
  ServedFile& operator=(const ServedFile&) = delete;
  int fd;
  std::uint64_t size;
  // The part that is sent: the whole file unless a range asked for less.
  std::uint64_t from = 0;
  std::uint64_t count = size;
};

// Raised when a file cannot be opened because the process or the system
// has no descriptor left: answered 503, as the server is only busy.
struct OutOfDescriptors : std::system_error {
  OutOfDescriptors(int err, const std::string& what) : std::system_error(err, std::generic_category(), what) {}
};

// What a GET's "Range" header asks of a file of `size` bytes: one range of
// bytes. Everything else a request may say there (several ranges, another
// unit, a malformed range, a condition in "If-Range" that cannot hold, as
// files carry no validator) asks for the whole file.
struct RangeAsked {
  enum class Kind { whole, part, unsatisfiable };
  Kind kind = Kind::whole;
  std::uint64_t first = 0;  // of the part
  std::uint64_t count = 0;
};
RangeAsked rangeAsked(const boost::beast::http::fields& headers, std::uint64_t size);

// The served folder, opened by the first request of a loop that looks for a
// file in it and kept open for the others; closed when the loop ends.
class ServedFolder {
 public:
  ServedFolder() = default;
  ~ServedFolder() { forget(); }
  ServedFolder(const ServedFolder&) = delete;
  ServedFolder& operator=(const ServedFolder&) = delete;

  // The folder's descriptor (-1 when it cannot be opened), reopened when
  // `folder` differs from the one open.
  int fdFor(const std::string& folder);
  void forget();

  // The regular file at `potentialFilename` inside `folder`, opened, or
  // none. Throws for a file that is there but may not be read.
  std::shared_ptr<ServedFile> open(const std::string& folder, const std::string& potentialFilename);

 private:
  int fd_ = -1;
  std::string path_;
};

// "Content-Type" for a file by its extension.
std::string_view contentTypeFor(std::string_view path);

// `size` bytes of the file from `offset` into `into`. A file that shrank
// under us cannot keep the length already promised: throws, and the
// connection ends.
void readPiece(const ServedFile& file, std::uint64_t offset, std::size_t size, char* into);

}  // namespace tilvane::server
