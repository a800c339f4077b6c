// LD_PRELOAD for one measurement of bench/server/run.sh, never for use: the
// lookup of "<folder>/api" that the routing rules make for every request to
// the JSON endpoint is answered "no such file" without a system call, so
// that the run shows, beside the real figure, what that one lookup costs.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>

int fstatat(int dirfd, const char* path, struct stat* st, int flags) {
  static int (*real)(int, const char*, struct stat*, int);
  if (strcmp(path, "api") == 0 && dirfd != AT_FDCWD) {
    errno = ENOENT;
    return -1;
  }
  if (!real) real = (int (*)(int, const char*, struct stat*, int))dlsym(RTLD_NEXT, "fstatat");
  return real(dirfd, path, st, flags);
}
