#include "core/core.hpp"

#include "core/json.hpp"

namespace tilvane {

namespace {

class CoreWindowHost final : public WindowHost {
 public:
  explicit CoreWindowHost(Core& core) : core_(core) {}

  TilvaneSettings& settings() override { return core_.settings; }
  void log(logging::Level level, std::string_view message) override { logging::log(level, message); }
  int logLevel() override { return logging::globalLevel(); }
  void printLine(std::string_view text) override { logging::printLine(text); }
  Json parseJson(std::string_view text, std::size_t nestedIn) override { return tilvane::parseJson(text, nestedIn); }
  std::string jsStringLiteral(std::string_view text) override { return tilvane::jsStringLiteral(text); }
  std::string frontendCallScript(std::string_view functionName, std::string_view argsList) override {
    return tilvane::frontendCallScript(functionName, argsList);
  }
  void dispatch(const Json& message, const Reply& reply) override { core_.dispatch.dispatch(message, reply); }
  void pageReady() override { core_.calls.pageReady(CallQueue::desktop); }
  void pageGone() override { core_.calls.pageGone(CallQueue::desktop); }
  bool hasLoopCheck() override { return static_cast<bool>(core_.loopCheck); }
  void runLoopCheck() override { core_.loopCheck(); }
  void endLoop() override { core_.loop.end(); }

 private:
  Core& core_;
};

}  // namespace

Core::Core(TilvaneSettings& s) : settings(s), windowHost_(std::make_unique<CoreWindowHost>(*this)) {}

}  // namespace tilvane
