// A server over a scratch folder with the test handlers and the token gate
// off. The loop reads the settings, so it ends before they are put back.
#pragma once

#include <optional>

#include "serverTestSupport.hpp"
#include "testHandlers.hpp"

namespace tilvane::test {

class ServedFixture : public ServerSettings {
 protected:
  void SetUp() override {
    ServerSettings::SetUp();
    registerTestHandlers();
    setUseGlobalToken(false);
    // Pages of earlier tests in this process; no loop runs yet to race with.
    processRenderer().connections.clear();
  }
  void TearDown() override {
    client_.reset();
    server_.reset();
    ServerSettings::TearDown();
  }

  void startServer() { server_.emplace(folder_.indexFile()); }
  unsigned short port() const { return server_->port(); }

  ServedFolder folder_;
  std::optional<ServerThread> server_;
  std::optional<HttpClient> client_;
};

}  // namespace tilvane::test
