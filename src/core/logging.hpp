// The library's logging: numbered levels, a global filter, and loggers with
// their own threshold and "$levelname " style format.
#pragma once

#include <atomic>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace tilvane::logging {

enum Level : int { All = 0, Debug = 1, Info = 2, Notice = 3, Warn = 4, Error = 5, Fatal = 6, None = 7 };

const char* levelName(Level level);

class Logger {
 public:
  Logger(std::string format, int threshold);
  virtual ~Logger() = default;
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  void setThreshold(int threshold) { threshold_.store(threshold); }
  int threshold() const { return threshold_.load(); }

  // Writes one line (format with $levelname expanded, the message, a line
  // feed) when `level` reaches the threshold.
  void log(Level level, std::string_view message);

 protected:
  virtual void write(Level level, std::string_view line) = 0;

 private:
  std::string format_;
  std::atomic<int> threshold_;
};

// Writes to a C stream; flushes after every line so a reader on a pipe sees
// lines as they happen (after ERROR and FATAL at the latest).
class StreamLogger final : public Logger {
 public:
  StreamLogger(std::FILE* stream, std::string format, int threshold);

 protected:
  void write(Level level, std::string_view line) override;

 private:
  std::FILE* stream_;
  std::mutex mutex_;
};

// Appends to a file without buffering: each line is one write(2) on a
// descriptor opened with O_APPEND. New files are created with mode 0600.
class FileLogger final : public Logger {
 public:
  // Throws std::system_error when the file cannot be opened.
  FileLogger(const std::string& path, std::string format, int threshold);
  ~FileLogger() override;
  // False for a file opened write-only because reading it was refused.
  bool readable() const { return readable_; }

 protected:
  void write(Level level, std::string_view line) override;

 private:
  int fd_ = -1;
  std::mutex mutex_;
  bool partialTail_ = true;  // a run that ended mid-write may have left one
  bool readable_ = true;
};

// The global level filter and the handlers that ordinary records go to. The
// process's one is its core object's (Core::log), which lives until the
// process ends; the free functions below reach it: the one log channel that
// every room writes to.
class Handlers {
 public:
  void add(std::shared_ptr<Logger> logger);
  void remove(const std::shared_ptr<Logger>& logger);

  int level() const { return filter_.load(std::memory_order_relaxed); }
  void setLevel(int level) { filter_.store(level, std::memory_order_relaxed); }

  // Hands the message to every handler; false when there is none to take it.
  bool log(Level level, std::string_view message) const;

 private:
  using List = std::vector<std::shared_ptr<Logger>>;
  std::atomic<int> filter_{All};
  mutable std::mutex mutex_;
  // Replaced whole on a change, so that a record copies no list.
  std::shared_ptr<const List> list_ = std::make_shared<const List>();
};

// The process's handlers, nullptr before the facade installed them. They are
// never destroyed, so once there they stay until the process ends.
Handlers* runtimeHandlers();
// Called once by the facade, with its core object's handlers.
void install(Handlers* handlers);

// The runtime's handlers. Before the runtime exists they can take none.
void addHandler(std::shared_ptr<Logger> logger);
void removeHandler(const std::shared_ptr<Logger>& logger);

int globalLevel();
void setGlobalLevel(int level);
inline bool enabled(Level level) { return level >= globalLevel(); }

// A plain line on standard output, for the few messages the library prints
// instead of logging (storage, the "/ws" session, the window's script
// bridge): the line, a line feed, flushed, in one write, so that it never
// mixes with a console log line written at the same time.
void printLine(std::string_view text);

// Hands the message to every handler. Prefer TILVANE_LOG, which builds the
// message only when the global filter lets the level through. A record that
// no handler can take (before the runtime and its console logger exist) goes
// to standard error as "LEVEL message" rather than nowhere.
void log(Level level, std::string_view message);

}  // namespace tilvane::logging

#define TILVANE_LOG(level, ...)                                              \
  do {                                                                       \
    if (::tilvane::logging::enabled(::tilvane::logging::level))              \
      ::tilvane::logging::log(::tilvane::logging::level, (__VA_ARGS__));     \
  } while (0)
