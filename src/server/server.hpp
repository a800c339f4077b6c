// What the facade needs of the HTTP renderer. Deliberately free of Asio.
#pragma once

#include <string>

namespace tilvane::server {

// Creates the renderer's one instance (module initialisation).
void initModule();

// Runs the server loop on the calling thread: listens on bindAddr:port of the
// settings, drives the event loop in passes of at most 500 ms until the loop
// has seen `run` cleared, and rethrows the error that ended it (for example
// a failure to listen). Runs the loop check between passes.
void runServer();

// Makes a running server loop notice a cleared `run` at once (the pending
// accept is cancelled on the loop's thread). Callable from any thread; does
// nothing when no loop runs.
void stopServer();

// Sends {"function":name,"args":[argsString]} to every open "/ws" page. From a
// thread other than the loop's, the send is posted onto the loop.
void callFrontendJsEscapedHttp(const std::string& functionName, const std::string& argsString);

// The port the running server loop listens on (useful with port 0), or 0
// while no loop listens. Callable from any thread.
unsigned short listeningPort();

}  // namespace tilvane::server
