// The request log ("requests.log").
#include "core/requestLogger.hpp"

namespace tilvane {

namespace {
constexpr const char* kRequestLogFile = "requests.log";
}

void RequestLog::record(std::string_view compactMessage) const {
  if (logger_ && logging::enabled(logging::Info)) logger_->log(logging::Info, compactMessage);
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
  logger_ = std::make_shared<logging::FileLogger>(kRequestLogFile, "", logging::All);
}

void RequestLog::disable() {
  if (logger_) logger_->setThreshold(logging::None);
}

}  // namespace tilvane
