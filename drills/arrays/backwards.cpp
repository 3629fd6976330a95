// A constant text printed backwards by walking a pointer from its end to its start.
#include <cstdio>
#include <cstring>

#include "console.h"

int main() {
  const char* walk = "Welcome to programming in C.";
  const char* start = walk;

  walk = walk + strlen(walk) - 1;
  // Stops on the first character itself: stepping before the start of the text is not allowed.
  for (;;) {
    printf("%c", *walk);
    if (walk == start) {
      break;
    }
    walk--;
  }
  keep_console_open();
}
