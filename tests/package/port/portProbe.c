/* Serves argv[1] on a port the system chooses and prints the one
 * tilvane_serverPort() reports once the server listens. */
#define _POSIX_C_SOURCE 200809L
#include <pthread.h>
#include <stdio.h>
#include <time.h>

#include <tilvane/tilvane.h>

static void* report(void* unused) {
  const struct timespec pause = {0, 10 * 1000 * 1000};
  int i;
  (void)unused;
  for (i = 0; i < 1000; ++i) {
    int port = tilvane_serverPort();
    if (port != 0) {
      printf("port: %d\n", port);
      fflush(stdout);
      return NULL;
    }
    nanosleep(&pause, NULL);
  }
  puts("port: none");
  fflush(stdout);
  return NULL;
}

int main(int argc, char** argv) {
  pthread_t reporter;
  if (argc != 2) return 2;
  printf("before: %d\n", tilvane_serverPort());
  fflush(stdout);
  if (pthread_create(&reporter, NULL, report, NULL) != 0) return 1;
  tilvane_startHttpServer(argv[1], 0, "127.0.0.1", 1);
  return 0;
}
