// Real write failures without a full disk: a child process whose files may
// not grow past a limit (RLIMIT_FSIZE) gets EFBIG from the kernel, as a full
// disk gives ENOSPC, at exactly the write that crosses it.
#pragma once

#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <string>

namespace tilvane::test {

// Lifts the limit again inside the child (the hard limit stays unlimited).
inline void liftFileLimit() {
  rlimit unlimited{RLIM_INFINITY, RLIM_INFINITY};
  ::setrlimit(RLIMIT_FSIZE, &unlimited);
}

// Runs `body` in a child process; returns what the child reported: "" when
// all its checks held, else the failed check.
inline std::string inChild(const std::function<std::string()>& body) {
  std::fflush(nullptr);
  int fds[2];
  if (::pipe(fds) != 0) return "pipe failed";
  const pid_t pid = ::fork();
  if (pid < 0) return "fork failed";
  if (pid == 0) {
    ::close(fds[0]);
    const std::string report = body();
    if (::write(fds[1], report.data(), report.size()) < 0) ::_exit(2);
    ::_exit(0);
  }
  ::close(fds[1]);
  std::string report;
  char buf[512];
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) report.append(buf, static_cast<std::size_t>(n));
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return "child ended abnormally: " + report;
  return report;
}

// Runs `body` in a child limited to files of `maxBytes`.
inline std::string inChildWithFileLimit(rlim_t maxBytes, const std::function<std::string()>& body) {
  return inChild([&]() -> std::string {
    ::signal(SIGXFSZ, SIG_IGN);  // the write fails with EFBIG instead of ending the process
    rlimit limit{maxBytes, RLIM_INFINITY};
    return ::setrlimit(RLIMIT_FSIZE, &limit) == 0 ? body() : "setrlimit failed";
  });
}

// Runs `body` in a child that has no more rights than an ordinary user: as
// root it becomes the user nobody, whom file modes bind as they bind anyone.
inline constexpr uid_t kNobody = 65534;
inline std::string inChildAsUser(const std::function<std::string()>& body) {
  return inChild([&]() -> std::string {
    if (::geteuid() == 0 && (::setgid(kNobody) != 0 || ::setuid(kNobody) != 0)) return "cannot become nobody";
    return body();
  });
}

}  // namespace tilvane::test
