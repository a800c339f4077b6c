// LD_PRELOAD counter of a server's socket reads, without slowing them as
// strace does (a traced server is so slow that the next request is always
// there before it reads): counts calls of recv, recvfrom and read, and those
// that failed with EAGAIN. SIGUSR1 writes "calls failed" as one line to the
// file named by READ_COUNT_FILE.
//   LD_PRELOAD=./libbench_read_count.so READ_COUNT_FILE=/tmp/n server ...
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

static atomic_ulong calls, failed;
static const char* countFile;

static ssize_t counted(ssize_t n) {
  atomic_fetch_add_explicit(&calls, 1, memory_order_relaxed);
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) atomic_fetch_add_explicit(&failed, 1, memory_order_relaxed);
  return n;
}

ssize_t recv(int fd, void* buf, size_t n, int flags) {
  static ssize_t (*real)(int, void*, size_t, int);
  if (!real) real = (ssize_t(*)(int, void*, size_t, int))dlsym(RTLD_NEXT, "recv");
  return counted(real(fd, buf, n, flags));
}
ssize_t recvfrom(int fd, void* buf, size_t n, int flags, struct sockaddr* from, socklen_t* len) {
  static ssize_t (*real)(int, void*, size_t, int, struct sockaddr*, socklen_t*);
  if (!real) real = (ssize_t(*)(int, void*, size_t, int, struct sockaddr*, socklen_t*))dlsym(RTLD_NEXT, "recvfrom");
  return counted(real(fd, buf, n, flags, from, len));
}
ssize_t recvmsg(int fd, struct msghdr* message, int flags) {
  static ssize_t (*real)(int, struct msghdr*, int);
  if (!real) real = (ssize_t(*)(int, struct msghdr*, int))dlsym(RTLD_NEXT, "recvmsg");
  return counted(real(fd, message, flags));
}

static void report(int sig) {
  (void)sig;
  if (!countFile) return;
  char line[64];
  const int n = snprintf(line, sizeof line, "%lu %lu\n", atomic_load(&calls), atomic_load(&failed));
  const int fd = open(countFile, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return;
  (void)!write(fd, line, (size_t)n);
  close(fd);
}

__attribute__((constructor)) static void install(void) {
  countFile = getenv("READ_COUNT_FILE");
  struct sigaction action = {0};
  action.sa_handler = report;
  action.sa_flags = SA_RESTART;
  sigaction(SIGUSR1, &action, NULL);
}
