#include "core/logging.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>
#include <vector>

#include "tilvane/tilvane.hpp"

namespace tilvane::logging {

namespace {

std::atomic<Handlers*> installed{nullptr};

void toStandardError(Level level, std::string_view message) {
  std::string line = levelName(level);
  line += ' ';
  line += message;
  line += '\n';
  std::fwrite(line.data(), 1, line.size(), stderr);
}

}  // namespace

const char* levelName(Level level) {
  switch (level) {
    case Debug: return "DEBUG";
    case Info: return "INFO";
    case Notice: return "NOTICE";
    case Warn: return "WARN";
    case Error: return "ERROR";
    case Fatal: return "FATAL";
    default: return "";
  }
}

Logger::Logger(std::string format, int threshold)
    : format_(std::move(format)), threshold_(threshold) {}

void Logger::log(Level level, std::string_view message) {
  if (level < threshold_.load()) return;
  static constexpr std::string_view key = "$levelname";
  std::string line;
  line.reserve(format_.size() + message.size() + 8);
  for (std::size_t i = 0; i < format_.size();) {
    if (format_.compare(i, key.size(), key) == 0) {
      line += levelName(level);
      i += key.size();
    } else {
      line += format_[i++];
    }
  }
  line += message;
  line += '\n';
  write(level, line);
}

StreamLogger::StreamLogger(std::FILE* stream, std::string format, int threshold)
    : Logger(std::move(format), threshold), stream_(stream) {}

void StreamLogger::write(Level, std::string_view line) {
  std::lock_guard lock(mutex_);
  std::fwrite(line.data(), 1, line.size(), stream_);
  std::fflush(stream_);
}

FileLogger::FileLogger(const std::string& path, std::string format, int threshold)
    : Logger(std::move(format), threshold) {
  // Read access too: a partial tail is recognised by its last byte.
  fd_ = ::open(path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd_ < 0 && errno == EACCES) {
    // A file its owner made write-only is appended to all the same; a tail an
    // earlier run left cannot be looked at then.
    fd_ = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    readable_ = false;
    partialTail_ = false;
  }
  if (fd_ < 0) throw std::system_error(errno, std::generic_category(), "cannot open: " + path);
}

FileLogger::~FileLogger() {
  if (fd_ >= 0) ::close(fd_);
}

// A record is written whole or not at all: a write that fails half-way (full
// disk, file size limit) is cut back to where the record began, so the next
// record never continues a partial line. If even that fails, the tail is
// mended with a line feed before the next record.
void FileLogger::write(Level, std::string_view line) {
  std::lock_guard lock(mutex_);
  const off_t start = ::lseek(fd_, 0, SEEK_END);
  std::string mended;
  if (partialTail_ && start > 0) {
    char last = '\n';
    // Unreadable, the tail is known partial: this logger left it so.
    if (!readable_ || (::pread(fd_, &last, 1, start - 1) == 1 && last != '\n')) {
      mended.reserve(line.size() + 1);
      mended += '\n';
      mended += line;
      line = mended;
    }
  }
  const char* p = line.data();
  std::size_t left = line.size();
  while (left > 0) {
    const ssize_t n = ::write(fd_, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  if (left == 0) {
    partialTail_ = false;
    return;
  }
  const int err = errno;
  const bool wroteSome = left < line.size();
  partialTail_ = (start < 0 || ::ftruncate(fd_, start) != 0) && (readable_ || wroteSome);
  // Reported, but a full disk must not take the request down with it.
  TILVANE_LOG(Error, "Cannot append to the request log: " + std::string(std::strerror(err)) +
                         "; the record is dropped");
}

void Handlers::add(std::shared_ptr<Logger> logger) {
  std::lock_guard lock(mutex_);
  auto list = std::make_shared<List>(*list_);
  list->push_back(std::move(logger));
  list_ = std::move(list);
}

void Handlers::remove(const std::shared_ptr<Logger>& logger) {
  std::lock_guard lock(mutex_);
  auto list = std::make_shared<List>(*list_);
  std::erase(*list, logger);
  list_ = std::move(list);
}

bool Handlers::log(Level level, std::string_view message) const {
  std::shared_ptr<const List> targets;
  {
    std::lock_guard lock(mutex_);
    targets = list_;
  }
  for (const auto& t : *targets) t->log(level, message);
  return !targets->empty();
}

Handlers* runtimeHandlers() { return installed.load(std::memory_order_acquire); }
void install(Handlers* handlers) { installed.store(handlers, std::memory_order_release); }

void addHandler(std::shared_ptr<Logger> logger) {
  if (Handlers* h = runtimeHandlers()) h->add(std::move(logger));
}

void removeHandler(const std::shared_ptr<Logger>& logger) {
  if (Handlers* h = runtimeHandlers()) h->remove(logger);
}

int globalLevel() {
  const Handlers* h = runtimeHandlers();
  return h ? h->level() : All;
}

void setGlobalLevel(int level) {
  if (Handlers* h = runtimeHandlers()) h->setLevel(level);
}

void printLine(std::string_view text) {
  std::string line;
  line.reserve(text.size() + 1);
  line += text;
  line += '\n';
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

void log(Level level, std::string_view message) {
  if (!enabled(level)) return;
  const Handlers* h = runtimeHandlers();
  if (!h || !h->log(level, message)) toStandardError(level, message);
}

}  // namespace tilvane::logging

namespace tilvane {
std::string logPreview(std::string_view text) {
  const std::size_t limit = tilvaneSettings.maxLoggedBodyBytes;
  if (text.size() <= limit) return std::string(text);
  std::size_t cut = limit;
  // Back up over at most three continuation bytes, to the sequence's lead byte.
  for (int i = 0; i < 3 && cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80; ++i)
    --cut;
  std::string out(text.substr(0, cut));
  out += "\u2026 (";
  out += std::to_string(text.size());
  out += " bytes)";
  return out;
}

void logMessage(int level, const std::string& message) {
  logging::log(static_cast<logging::Level>(level), message);
}
}  // namespace tilvane
