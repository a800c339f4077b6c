#include "core/logging.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>
#include <vector>

#include "tilvane/tilvane.hpp"

namespace tilvane::logging {

namespace {

std::atomic<int> globalFilter{All};

struct Handlers {
  std::mutex mutex;
  std::vector<std::shared_ptr<Logger>> list;
};

Handlers& handlers() {
  static Handlers* h = new Handlers;  // outlives every static destructor that may still log
  return *h;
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
  fd_ = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd_ < 0) throw std::system_error(errno, std::generic_category(), "cannot open: " + path);
}

FileLogger::~FileLogger() {
  if (fd_ >= 0) ::close(fd_);
}

void FileLogger::write(Level, std::string_view line) {
  const char* p = line.data();
  std::size_t left = line.size();
  while (left > 0) {
    const ssize_t n = ::write(fd_, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // a full disk must not take the request down with it
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
}

void addHandler(std::shared_ptr<Logger> logger) {
  auto& h = handlers();
  std::lock_guard lock(h.mutex);
  h.list.push_back(std::move(logger));
}

void removeHandler(const std::shared_ptr<Logger>& logger) {
  auto& h = handlers();
  std::lock_guard lock(h.mutex);
  std::erase(h.list, logger);
}

int globalLevel() { return globalFilter.load(std::memory_order_relaxed); }
void setGlobalLevel(int level) { globalFilter.store(level); }

void log(Level level, std::string_view message) {
  if (!enabled(level)) return;
  std::vector<std::shared_ptr<Logger>> targets;
  {
    auto& h = handlers();
    std::lock_guard lock(h.mutex);
    targets = h.list;
  }
  for (auto& t : targets) t->log(level, message);
}

}  // namespace tilvane::logging

namespace tilvane {
void logMessage(int level, const std::string& message) {
  logging::log(static_cast<logging::Level>(level), message);
}
}  // namespace tilvane
