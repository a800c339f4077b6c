/* Registers a C handler, asks it once, and says which libtilvane it runs on. */
#define _POSIX_C_SOURCE 200809L
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <tilvane/tilvane.h>

/* Returns `argv[1]` written twice in a fresh heap buffer, which the `free` given at registration
   matches. For "ab", n is 2, so 5 bytes hold "abab" and the terminator. A missing or empty
   argument gives an allocated empty string, not NULL. */
static char* twice(int argc, char** argv) {
  size_t n = argc > 1 ? strlen(argv[1]) : 0;
  char* reply = malloc(2 * n + 1);
  if (!reply) return NULL;
  if (n) memcpy(reply, argv[1], n);
  if (n) memcpy(reply + n, argv[1], n);
  reply[2 * n] = '\0';
  return reply;
}

int main(void) {
  char line[4096];
  const char* reply;
  FILE* maps;
  tilvane_add_argc_argv_rstr("twice", twice, free, "string");
  reply = tilvane_dispatchRequest("twice", "[\"ab\"]");
  printf("reply: %s\n", reply);

  maps = fopen("/proc/self/maps", "r");
  while (maps && fgets(line, sizeof line, maps))
    if (strstr(line, "libtilvane.so")) {
      printf("library: %s", strchr(line, '/'));
      break;
    }
  if (maps) fclose(maps);
  return strcmp(reply, "abab") == 0 ? 0 : 1;
}
