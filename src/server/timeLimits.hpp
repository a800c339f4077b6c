// Every time limit of server mode, in one place: the settings a deployment
// tunes, and the fixed intervals the loop itself keeps.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <limits>
#include <optional>

#include <boost/beast/websocket/stream_base.hpp>

#include "tilvane/tilvane.hpp"

namespace tilvane::server {

using namespace std::chrono_literals;
using Milliseconds = std::chrono::milliseconds;

// The event loop is driven in passes of this length; a paused accept looks
// again after one.
inline constexpr Milliseconds passLength = 500ms;

// What a connection may be waiting for, each with its own limit.
enum class Wait {
  header,  // a request header, from its first byte or the connection's start
  body,    // progress of a request body, or of a reply being written
  idle,    // the next request of a kept-alive connection
  closing, // a refused client's last bytes, before its socket is closed
};

// The limits as the settings hold them now: a change reaches the waits
// that start after it.
struct TimeLimits {
  explicit TimeLimits(const TilvaneSettings& settings) : settings_(settings) {}

  Milliseconds of(Wait wait) const {
    switch (wait) {
      case Wait::header:
        return Milliseconds(settings_.headerTimeoutMs);
      case Wait::body:
        return Milliseconds(settings_.bodyTimeoutMs);
      case Wait::closing:
        return std::min(Milliseconds(1000), Milliseconds(settings_.headerTimeoutMs));
      case Wait::idle:
        break;
    }
    return Milliseconds(settings_.idleTimeoutMs);
  }
  // How long a request body may have taken once `received` bytes of it
  // came: the grace period plus a second per minBodyBytesPerSecond bytes;
  // none without a minimum rate.
  std::optional<Milliseconds> bodyRateAllows(std::uint64_t received) const {
    if (settings_.minBodyBytesPerSecond <= 0) return std::nullopt;
    const auto rate = static_cast<std::uint64_t>(settings_.minBodyBytesPerSecond);
    const auto earned = std::min<std::uint64_t>(received, std::numeric_limits<std::uint32_t>::max()) * 1000 / rate;
    return Milliseconds(std::max<std::int64_t>(settings_.bodyRateGraceMs, 0)) +
           Milliseconds(static_cast<std::int64_t>(earned));
  }
  // What a stop gives open connections to finish.
  Milliseconds stop() const { return Milliseconds(std::max<std::int64_t>(settings_.stopTimeoutMs, 0)); }
  // How long a "/ws" page has to answer a close frame: `asked` when given
  // (negative: not given), never more than the body limit.
  Milliseconds closeHandshake(std::int64_t askedMs = -1) const {
    if (askedMs < 0 || askedMs > settings_.bodyTimeoutMs) askedMs = settings_.bodyTimeoutMs;
    return Milliseconds(askedMs);
  }
  // How often deadlines are looked at: a quarter of the shortest limit.
  Milliseconds sweepInterval() const {
    const std::int64_t shortest = std::min({settings_.headerTimeoutMs, settings_.bodyTimeoutMs,
                                            settings_.idleTimeoutMs, settings_.stopTimeoutMs});
    return Milliseconds(std::clamp<std::int64_t>(shortest / 4, 10, 1000));
  }
  // A "/ws" stream keeps its own time, as Beast suggests for a server: its
  // handshake, and pings that find pages that vanished without a close.
  static boost::beast::websocket::stream_base::timeout webSocket() {
    return boost::beast::websocket::stream_base::timeout::suggested(boost::beast::role_type::server);
  }

 private:
  const TilvaneSettings& settings_;
};

}  // namespace tilvane::server
