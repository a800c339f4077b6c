// Placeholder until the HTTP renderer lands.
#include "server/server.hpp"

#include <stdexcept>

namespace tilvane::server {
void initModule() {}
void runServer() { throw std::runtime_error("server mode is not built yet"); }
void stopServer() {}
void callFrontendJsEscapedHttp(const std::string&, const std::string&) {}
}  // namespace tilvane::server
