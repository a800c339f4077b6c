// One HTTP connection: reads its requests one after the other within the
// time limits and hands each to handleRequest.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "server/httpRenderer.hpp"

namespace tilvane::server {

// Serves `socket` until the peer goes, a limit is passed, the request asks
// to close, or `loop` stops. Never throws.
asio::awaitable<void> httpSession(ServerLoop& loop, tcp::socket socket);

// Cancels what every connection of `loop` past its deadline waits on.
void sweepExpired(ServerLoop& loop, Clock::time_point now);

}  // namespace tilvane::server
