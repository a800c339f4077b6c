/* Greet: the smallest C program on tilvane.
 *
 *     ./greet [port]
 *
 * Opens a window, or serves http://localhost:8000 where no display exists or
 * /.dockerenv is present. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <tilvane/tilvane.h>

/* argv[0] is the request name, then the elements of "data" as text. */
static char* greet(int argc, char** argv) {
  const char* name = argc > 1 ? argv[1] : "nobody";
  char* reply = malloc(strlen(name) + 8);
  if (reply) sprintf(reply, "Hello, %s", name);
  return reply; /* copied by the library, then handed to free() */
}

static char* quit(int argc, char** argv) {
  (void)argc;
  (void)argv;
  tilvane_stop();
  return ""; /* an empty reply is never handed to free() */
}

int main(int argc, char** argv) {
  int port = argc > 1 ? atoi(argv[1]) : 8000;
  tilvane_add_argc_argv_rstr("greet", greet, free, "string");
  tilvane_add_argc_argv_rstr("quit", quit, free, "");
  printf("%s\n", tilvane_dispatchRequest("greet", "[\"C\"]"));
  fflush(stdout);
  /* Relative to the program's folder. */
  tilvane_start("./web/index.html", port, "localhost", "Greet", 400, 300, 1, 0, 1);
  puts("greet: bye");
  return 0;
}
