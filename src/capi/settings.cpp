// Settings by member name for C hosts, which cannot reach tilvaneSettings.
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <variant>

#include "capi/boundary.hpp"
#include "tilvane/tilvane.h"
#include "tilvane/tilvane.hpp"

using tilvane::RunFlag;
using tilvane::TilvaneSettings;
using tilvane::tilvaneSettings;

namespace {

using Number = std::variant<std::int64_t TilvaneSettings::*, std::size_t TilvaneSettings::*,
                            bool TilvaneSettings::*, RunFlag TilvaneSettings::*>;

struct NumberMember {
  std::string_view name;
  Number field;
};

#define TILVANE_MEMBER(name) NumberMember{#name, &TilvaneSettings::name}

// Every number and flag of TilvaneSettings.
constexpr NumberMember numbers[] = {
    TILVANE_MEMBER(port),
    TILVANE_MEMBER(width),
    TILVANE_MEMBER(height),
    TILVANE_MEMBER(resizable),
    TILVANE_MEMBER(debug),
    TILVANE_MEMBER(useHttpServer),
    TILVANE_MEMBER(useGlobalToken),
    TILVANE_MEMBER(useStaticIndexContent),
    TILVANE_MEMBER(webProcessRestarts),
    TILVANE_MEMBER(run),
    TILVANE_MEMBER(maxJsonDepth),
    TILVANE_MEMBER(maxLoggedBodyBytes),
    TILVANE_MEMBER(workerThreads),
    TILVANE_MEMBER(maxQueuedJobs),
    TILVANE_MEMBER(headerTimeoutMs),
    TILVANE_MEMBER(bodyTimeoutMs),
    TILVANE_MEMBER(idleTimeoutMs),
    TILVANE_MEMBER(maxConnections),
    TILVANE_MEMBER(maxPushQueueBytes),
    TILVANE_MEMBER(stopTimeoutMs),
    TILVANE_MEMBER(maxUnauthorisedBytes),
    TILVANE_MEMBER(minBodyBytesPerSecond),
    TILVANE_MEMBER(bodyRateGraceMs),
    TILVANE_MEMBER(maxChunkLineBytes),
    TILVANE_MEMBER(maxTrailerBytes),
    TILVANE_MEMBER(maxQueuedCalls),
};

struct TextMember {
  std::string_view name;
  std::string TilvaneSettings::*field;
};

constexpr TextMember texts[] = {
    {"indexHtmlFile", &TilvaneSettings::indexHtmlFile},
    {"bindAddr", &TilvaneSettings::bindAddr},
    {"title", &TilvaneSettings::title},
};

#undef TILVANE_MEMBER

template <class Member, std::size_t N>
const Member& find(const Member (&table)[N], const char* name, const char* kind) {
  const std::string_view wanted = name ? name : "";
  for (const Member& m : table)
    if (m.name == wanted) return m;
  throw std::invalid_argument("no " + std::string(kind) + " setting is named '" +
                              std::string(wanted) + "'");
}

struct Store {
  std::string_view name;
  std::int64_t value;
  void operator()(std::int64_t TilvaneSettings::*f) const { tilvaneSettings.*f = value; }
  void operator()(std::size_t TilvaneSettings::*f) const {
    if (value < 0)
      throw std::invalid_argument(std::string(name) + " must not be negative, not " +
                                  std::to_string(value));
    tilvaneSettings.*f = static_cast<std::size_t>(value);
  }
  void flag(auto f) const {
    if (value != 0 && value != 1)
      throw std::invalid_argument(std::string(name) + " is a flag: 0 or 1, not " +
                                  std::to_string(value));
    tilvaneSettings.*f = value == 1;
  }
  void operator()(bool TilvaneSettings::*f) const { flag(f); }
  void operator()(RunFlag TilvaneSettings::*f) const { flag(f); }
};

struct Load {
  std::int64_t operator()(std::int64_t TilvaneSettings::*f) const { return tilvaneSettings.*f; }
  std::int64_t operator()(std::size_t TilvaneSettings::*f) const {
    return static_cast<std::int64_t>(tilvaneSettings.*f);
  }
  std::int64_t operator()(bool TilvaneSettings::*f) const { return tilvaneSettings.*f ? 1 : 0; }
  std::int64_t operator()(RunFlag TilvaneSettings::*f) const {
    return (tilvaneSettings.*f).load() ? 1 : 0;
  }
};

}  // namespace

extern "C" {

const char* tilvane_lastError(void) { return tilvane::capi::lastError(); }

int tilvane_setSetting(const char* name, int64_t value) {
  return tilvane::capi::guarded(
      __func__,
      [&] {
        const NumberMember& m = find(numbers, name, "number or flag");
        std::visit(Store{m.name, value}, m.field);
        return 0;
      },
      -1);
}

int tilvane_getSetting(const char* name, int64_t* value) {
  return tilvane::capi::guarded(
      __func__,
      [&] {
        const NumberMember& m = find(numbers, name, "number or flag");
        if (!value) throw std::invalid_argument("no place given for the value");
        *value = std::visit(Load{}, m.field);
        return 0;
      },
      -1);
}

int tilvane_setTextSetting(const char* name, const char* value) {
  return tilvane::capi::guarded(
      __func__,
      [&] {
        tilvaneSettings.*find(texts, name, "text").field = tilvane::capi::text(value);
        return 0;
      },
      -1);
}

}  // extern "C"
