// What the window module (libtilvane-desktop.so, loaded on first use) needs
// of the core: one interface, implemented in libtilvane.so over the process's
// core object. The module links no copy of core: every call here goes
// through the virtual table into the library, so the module logs through the
// library's handlers, parses under its limits, dispatches through its one
// dispatch path and tells its call queue when the page comes and goes.
//
// How the module receives it: the loader (src/desktopLoader.cpp) hands the
// module's entry point a WindowHost& (through the table it passes today),
// which lives as long as the process. The module's desktop room keeps that
// reference and passes it on, in their constructors, to the parts that need
// core (renderer, bridge, window); none of them reaches core any other way.
// Programs that link the rooms directly (tests, benchmarks) take the same
// host from their core object: Core::windowHost().
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "core/logging.hpp"
#include "tilvane/tilvane.hpp"

namespace tilvane {

class WindowHost {
 public:
  virtual ~WindowHost() = default;

  // The process's settings, as the application sets them.
  virtual TilvaneSettings& settings() = 0;

  // The log channel: what logging::log and the global filter do.
  virtual void log(logging::Level level, std::string_view message) = 0;
  virtual int logLevel() = 0;
  // A plain line on standard output (see logging::printLine).
  virtual void printLine(std::string_view text) = 0;

  // JSON text from the page, under the depth limit (see parseJson).
  virtual Json parseJson(std::string_view text, std::size_t nestedIn = 0) = 0;
  virtual std::string jsStringLiteral(std::string_view text) = 0;
  virtual std::string frontendCallScript(std::string_view functionName, std::string_view argsList) = 0;

  // One request of the page, parsed, answered through `reply` (never throws).
  virtual void dispatch(const Json& message, const Reply& reply) = 0;

  // The window's page can take calls into the page / is gone.
  virtual void pageReady() = 0;
  virtual void pageGone() = 0;

  // The loop check between two passes of the GUI loop: whether one is set,
  // and running it (it may throw, which ends the loop).
  virtual bool hasLoopCheck() = 0;
  virtual void runLoopCheck() = 0;
  // Ends the running loop (the page's empty message).
  virtual void endLoop() = 0;
};

}  // namespace tilvane
