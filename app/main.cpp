// The demo: the handler "echoAndModify", a long job with progress and
// cancellation, a clock pushed into the page from a thread, then the page
// "./web2/index.html".
//
//     Client [--port N]
//
// N is the port served on where no window can be shown (default 8000; 0: one
// the system chooses, logged once it listens).
#include <charconv>
#include <cstdint>
#include <exception>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>

#include "demoClock.hpp"
#include "longJob.hpp"
#include "tilvane/tilvane.hpp"

namespace {

std::optional<std::int64_t> portNumber(std::string_view text) {
  std::int64_t port = -1;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), port);
  if (error != std::errc() || end != text.data() + text.size() || port < 0 || port > 65535)
    return std::nullopt;
  return port;
}

// The port the arguments ask for, the setting's default without any.
std::optional<std::int64_t> portArgument(int argc, char** argv) {
  if (argc == 1) return tilvane::tilvaneSettings.port;
  const std::string_view option = argv[1];
  if (argc == 3 && option == "--port") return portNumber(argv[2]);
  if (argc == 2 && option.starts_with("--port=")) return portNumber(option.substr(7));
  return std::nullopt;
}

}  // namespace

int main(int argc, char** argv) try {
  const std::optional<std::int64_t> port = portArgument(argc, argv);
  if (!port) {
    std::cerr << "usage: Client [--port N]   (N from 0 to 65535; 0: any free port)" << std::endl;
    return 2;
  }
  tilvane::add("echoAndModify", tilvane::OneStringHandler([](const std::string& value) {
                 std::cout << "From front-end: " << value << std::endl;
                 return "'" + value + "' modified by back-end";
               }));
  addLongJob();

  DemoClock clock;
  const auto& s = tilvane::tilvaneSettings;
  tilvane::start("./web2/index.html", *port, s.bindAddr, s.title, s.width, s.height, s.resizable,
                 s.debug, s.run);
  return 0;
} catch (const std::exception& e) {
  // An unreadable page or a port already in use ends the demo with a report.
  std::cerr << "Client: " << e.what() << std::endl;
  return 1;
}
