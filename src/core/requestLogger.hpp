// The request log, "requests.log": every dispatched request, one compact
// JSON line each, in a file logger of its own (never one of the handlers
// ordinary records go to).
#pragma once

#include <memory>
#include <string_view>

#include "core/logging.hpp"

namespace tilvane {

class RequestLog {
 public:
  // Creates the file logger the first time, re-enables it afterwards.
  void enable();
  // Stops appending; the file stays open.
  void disable();
  // Whether a logger exists (enabled or not): dispatch then serialises
  // each request for it.
  bool exists() const { return logger_ != nullptr; }
  // The file logger, null before the first enable().
  const logging::Logger* logger() const { return logger_.get(); }
  // Hands one recorded request (compact JSON) to the logger, if any.
  void record(std::string_view compactMessage) const;

 private:
  std::shared_ptr<logging::Logger> logger_;
};

}  // namespace tilvane
