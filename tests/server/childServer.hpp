// A server in a forked child process, so that its descriptor limit and its
// memory are its own and can be measured from /proc/self/status. The child
// answers "memory" with its resident and heap figures, and "hog"/"release"
// open and close descriptors until the process has none left.
#pragma once

#include <malloc.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <iostream>
#include <functional>
#include <thread>
#include <vector>

#include "serverTestSupport.hpp"
#include "testHandlers.hpp"

namespace tilvane::test {

struct ChildMemory {
  long rssKiB = 0, hwmKiB = 0;
  long long heapBytes = 0;  // what malloc has handed out, touched or not
};

inline long statusKiB(const std::string& key) {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.starts_with(key + ":")) return std::stol(line.substr(key.size() + 1));
  return -1;
}

class ChildServer {
 public:
  // `prepare` runs in the child before the server starts (settings, limits).
  ChildServer(const std::string& indexFile, std::function<void()> prepare) {
    int fds[2];
    if (::pipe(fds) != 0) throw std::runtime_error("pipe");
    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("fork");
    if (pid_ == 0) {
      ::close(fds[0]);
      runChild(indexFile, prepare, fds[1]);
    }
    ::close(fds[1]);
    pollfd p{fds[0], POLLIN, 0};
    unsigned short port = 0;
    if (::poll(&p, 1, 10'000) == 1) (void)!::read(fds[0], &port, sizeof port);
    ::close(fds[0]);
    port_ = port;
    if (port_ == 0) throw std::runtime_error("the child server did not start");
  }
  ~ChildServer() {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  ChildServer(const ChildServer&) = delete;
  ChildServer& operator=(const ChildServer&) = delete;

  unsigned short port() const { return port_; }
  bool alive() { return ::waitpid(pid_, nullptr, WNOHANG) == 0; }

  std::string call(HttpClient& client, const std::string& name) {
    return client.send(makeRequest(http::verb::post, "/api", requestBody(name))).body();
  }
  ChildMemory memory(HttpClient& client) {
    const Json figures = Json::parse(call(client, "memory"));
    return {figures["rss"].get<long>(), figures["hwm"].get<long>(), figures["heap"].get<long long>()};
  }

 private:
  [[noreturn]] static void runChild(const std::string& indexFile, const std::function<void()>& prepare,
                                    int portPipe) {
    static std::vector<int> hogged;
    add("memory", NoArgHandler([] {
          const auto heap = ::mallinfo2();
          return Json{{"rss", statusKiB("VmRSS")}, {"hwm", statusKiB("VmHWM")},
                      {"heap", static_cast<long long>(heap.uordblks + heap.hblkhd)}}
              .dump();
        }));
    add("hog", NoArgHandler([] {
          for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) hogged.push_back(fd);
          return std::to_string(hogged.size());
        }));
    add("release", NoArgHandler([] {
          for (int fd : hogged) ::close(fd);
          hogged.clear();
          return std::string("released");
        }));
    setUseGlobalToken(false);
    std::cout << std::unitbuf;  // the child ends with _exit, which flushes nothing
    prepare();
    std::thread([portPipe] {
      while (server::listeningPort() == 0) std::this_thread::sleep_for(5ms);
      const unsigned short port = server::listeningPort();
      (void)!::write(portPipe, &port, sizeof port);
      ::close(portPipe);
    }).detach();
    try {
      startHttpServer(indexFile, 0, "127.0.0.1", true);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "child server ended: %s\n", e.what());
      ::_exit(3);
    }
    ::_exit(0);
  }

  pid_t pid_ = -1;
  unsigned short port_ = 0;
};

// A raw client connection whose receive buffer is small, so that what the
// server sends it piles up on the server's side.
inline tcp::socket rawConnection(asio::io_context& io, unsigned short port, int receiveBuffer = 0) {
  tcp::socket socket(io);
  socket.open(tcp::v4());
  if (receiveBuffer > 0) socket.set_option(asio::socket_base::receive_buffer_size(receiveBuffer));
  socket.connect(tcp::endpoint(asio::ip::address_v4::loopback(), port));
  return socket;
}

}  // namespace tilvane::test
