// One HTTP connection: reads its requests one after the other within the
// time limits and hands each to handleRequest.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>

#include "server/connection.hpp"

namespace tilvane::server {

// The largest request body read.
inline constexpr std::uint64_t maxBodyBytes = 8 * 1024 * 1024;

// Serves `socket` until the peer goes, a limit is passed, the request asks
// to close, or `loop` stops. Never throws.
asio::awaitable<void> httpSession(ServerLoop& loop, tcp::socket socket);


}  // namespace tilvane::server
