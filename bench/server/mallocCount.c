// LD_PRELOAD allocation counter for the server benchmarks: counts calls of
// malloc, calloc, realloc, aligned allocation and operator new (which ends in
// malloc here). SIGUSR1 writes the running count as one line to the file
// named by MALLOC_COUNT_FILE, so a script can take the difference over a
// fixed number of requests.
//   LD_PRELOAD=./libbench_malloc_count.so MALLOC_COUNT_FILE=/tmp/n server ...
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <stdatomic.h>
#include <stddef.h>
#include <stdlib.h>
#include <unistd.h>

static atomic_ulong calls;
static const char* countFile;

extern void* __libc_malloc(size_t);
extern void* __libc_calloc(size_t, size_t);
extern void* __libc_realloc(void*, size_t);
extern void* __libc_memalign(size_t, size_t);

void* malloc(size_t n) {
  atomic_fetch_add_explicit(&calls, 1, memory_order_relaxed);
  return __libc_malloc(n);
}
void* calloc(size_t k, size_t n) {
  atomic_fetch_add_explicit(&calls, 1, memory_order_relaxed);
  return __libc_calloc(k, n);
}
void* realloc(void* p, size_t n) {
  atomic_fetch_add_explicit(&calls, 1, memory_order_relaxed);
  return __libc_realloc(p, n);
}
void* memalign(size_t a, size_t n) {
  atomic_fetch_add_explicit(&calls, 1, memory_order_relaxed);
  return __libc_memalign(a, n);
}
void* aligned_alloc(size_t a, size_t n) { return memalign(a, n); }
int posix_memalign(void** out, size_t a, size_t n) {
  void* p = memalign(a, n);
  if (!p) return 12;  // ENOMEM
  *out = p;
  return 0;
}

static void report(int sig) {
  (void)sig;
  const char* name = countFile;
  if (!name) return;
  char digits[32];
  int i = sizeof digits;
  digits[--i] = '\n';
  unsigned long v = atomic_load(&calls);
  do {
    digits[--i] = (char)('0' + v % 10);
    v /= 10;
  } while (v);
  const int fd = open(name, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return;
  (void)!write(fd, digits + i, sizeof digits - i);
  close(fd);
}

__attribute__((constructor)) static void install(void) {
  countFile = getenv("MALLOC_COUNT_FILE");
  struct sigaction action = {0};
  action.sa_handler = report;
  action.sa_flags = SA_RESTART;
  sigaction(SIGUSR1, &action, NULL);
}
