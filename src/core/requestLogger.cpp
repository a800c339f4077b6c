// The request log ("requests.log").
#include "core/requestLogger.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <system_error>

#include "core/logging.hpp"

namespace tilvane {

namespace {
constexpr const char* kRequestLogFile = "requests.log";
}

void RequestLog::record(std::string_view compactMessage) const {
  // Not through the global filter: that is the console's level, and a program
  // that quiets its console must not lose its record of requests too.
  if (logger_) logger_->log(logging::Info, compactMessage);
}

void RequestLog::enable() {
  if (logger_) {
    logger_->setThreshold(logging::All);
    return;
  }
  TILVANE_LOG(Debug,
              "creating request logger, further requests will be logged to file and flushed at "
              "application end");
  // Requests may carry passwords: the log is created readable by its owner only.
  auto logger = std::make_shared<logging::FileLogger>(kRequestLogFile, "", logging::All);
  std::error_code ec;
  if (!logger->readable() && std::filesystem::file_size(kRequestLogFile, ec) > 0 && !ec)
    TILVANE_LOG(Warn, std::string(kRequestLogFile) +
                          " may be appended to but not read: a partial last line an earlier run may have "
                          "left is not mended");
  logger_ = std::move(logger);
}

void RequestLog::disable() {
  if (logger_) logger_->setThreshold(logging::None);
}

}  // namespace tilvane
