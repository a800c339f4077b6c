// The "/ws" channel: pages register on it and receive the calls that native
// code pushes into them.
#pragma once

#include <string>

#include <boost/asio/awaitable.hpp>

#include "server/connection.hpp"

namespace tilvane::server {

// Upgrades the request and reads the page's messages until it goes away.
asio::awaitable<void> webSocketSession(Connection& connection, Request request);

// Sends {"function":name,"args":[args]} to every open page and drops the
// closed ones. Loop thread only.
void push(HttpRenderer& renderer, const std::string& functionName, const std::string& args);

}  // namespace tilvane::server
