// The server-mode renderer: its one instance and what it keeps between
// requests and loops (the "/ws" pages, the token ring, the served folder).
// Routing, the endpoint, replies and the loop itself live in their own
// modules and reach it through the loop (ServerLoop::renderer) that their
// connection belongs to; the renderer reaches the core object it was made with.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "core/core.hpp"
#include "server/globalToken.hpp"
#include "server/replyWriter.hpp"
#include "server/servedFiles.hpp"
#include "server/server.hpp"

namespace tilvane::server {

class WsConnection;
struct ServerLoop;

// Created by newServerRoom, owned by the runtime record: it lives as long as
// the process, so that a connection or a push can never outlive it.
struct HttpRenderer final : ServerRoom {
  explicit HttpRenderer(Core& c) : core(c) {}

  void runServer() override;
  void stopServer() override;
  void callFrontendJsEscapedHttp(const std::string& functionName,
                                 const std::string& argsString) override;
  unsigned short listeningPort() const override { return port.load(); }

  Core& core;
  // Everything of server mode runs on the one thread that drives this.
  asio::io_context io{1};
  // Pages that opened "/ws", in the order they connected; a page leaves the
  // list when its session ends, and a push drops any that are no longer open.
  std::vector<std::shared_ptr<WsConnection>> connections;
  // The ring of the running (or last) server loop; none before the first.
  globalToken::GlobalTokens globalTokens;

  // The running server loop, so that a stop can reach it; loop thread only.
  ServerLoop* loop = nullptr;
  // The port the running loop listens on, 0 while none listens.
  std::atomic<unsigned short> port{0};

  // What requests copy of `responseHttpHeader` when they start, shared
  // while it stays the same (see currentDefaultHeader).
  DefaultHeader defaultHeader;

  // The served folder, open while a loop runs.
  ServedFolder servedFolder;

  // Forgets the running loop (a stop then reaches none).
  void unpublishLoop() {
    loop = nullptr;
    port = 0;
  }
};

// `responseHttpHeader` as it is now, as an unchanging copy: a change made
// later, by a handler say, reaches only the requests that start after it.
DefaultHeader currentDefaultHeader(HttpRenderer& renderer);

}  // namespace tilvane::server
