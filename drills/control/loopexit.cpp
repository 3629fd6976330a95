// Counts from 0 to 10, skipping 6 by going straight to the next pass.
#include <cstdio>

#include "console.h"

int main() {
  int i;
  for (i = 0; i <= 10; i++) {
    if (i == 6) {
      continue;
    }
    printf("this is loop number %d\n", i);
  }
  printf("the final number is %d", i);
  keep_console_open();
}
