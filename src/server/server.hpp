// What the facade needs of the HTTP renderer. Deliberately free of Asio.
#pragma once

#include <memory>
#include <string>

namespace tilvane {
class Core;
}

namespace tilvane::server {

// The HTTP renderer as the facade drives it.
class ServerRoom {
 public:
  virtual ~ServerRoom() = default;

  // Runs the server loop on the calling thread: listens on bindAddr:port of
  // the settings, drives the event loop in passes of at most 500 ms until the
  // loop has seen `run` cleared, and rethrows the error that ended it (for
  // example a failure to listen). Runs the loop check between passes.
  virtual void runServer() = 0;

  // Makes a running server loop notice a cleared `run` at once (the pending
  // accept is cancelled on the loop's thread). Callable from any thread; does
  // nothing when no loop runs.
  virtual void stopServer() = 0;

  // Sends {"function":name,"args":[argsString]} to every open "/ws" page.
  // From a thread other than the loop's, the send is posted onto the loop.
  virtual void callFrontendJsEscapedHttp(const std::string& functionName,
                                         const std::string& argsString) = 0;

  // The port the running server loop listens on (useful with port 0), or 0
  // while no loop listens. Callable from any thread.
  virtual unsigned short listeningPort() const = 0;
};

// Creates the renderer over `core`, which it keeps as long as it lives; the
// caller owns it, and keeps `core` at least as long.
std::shared_ptr<ServerRoom> newServerRoom(Core& core);

// listeningPort() of the process's renderer.
unsigned short listeningPort();

}  // namespace tilvane::server
