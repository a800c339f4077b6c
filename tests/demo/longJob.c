/* The demo's long job in C: a thread of its own does the work, reports its
 * progress and stops when the request is cancelled. Run on its own, the
 * program dispatches the request once and prints the reply. */
#define _POSIX_C_SOURCE 200809L
#include <pthread.h>
#include <stdio.h>
#include <time.h>
#include <tilvane/tilvane.h>

static void* work(void* handle) {
  tilvane_reply* reply = handle;
  int step;
  for (step = 1; step <= 30; ++step) {
    struct timespec pause = {0, 100000000L};
    char percent[8];
    nanosleep(&pause, NULL);
    if (tilvane_reply_cancelled(reply)) {
      tilvane_reply_reject(reply, TILVANE_ERROR_CANCELLED, "cancelled");
      return NULL;
    }
    snprintf(percent, sizeof percent, "%d", step * 100 / 30);
    tilvane_reply_progress(reply, percent); /* JSON text: a number */
  }
  tilvane_reply_resolve(reply, "done in 30 steps"); /* frees the handle */
  return NULL;
}

/* Runs on the loop's thread: hands the reply to the job's thread and
 * returns at once. */
static void longJob(int argc, char** argv, tilvane_reply* reply, void* userData) {
  pthread_t thread;
  (void)argc;
  (void)argv;
  (void)userData;
  if (pthread_create(&thread, NULL, work, reply) == 0)
    pthread_detach(thread);
  else
    tilvane_reply_reject(reply, TILVANE_ERROR_INTERNAL, "no thread for the job");
}

int main(void) {
  tilvane_add_deferred("longJob", longJob, NULL, "");
  /* A direct dispatch waits until the job has settled the request. */
  printf("%s\n", tilvane_dispatchRequest("longJob", "[]"));
  return 0;
}
