// Reads one line into a fixed buffer with a bounded read and echoes it twice.
#include <cstdio>

#include "bounded.h"
#include "console.h"

int main() {
  char userInput2[50] = "";

  // An over-long line is refused by the bounded read and leaves the buffer empty.
  survive_bound_violations();
  printf("Enter a string had hit Enter.\n");
  gets_s(userInput2, sizeof userInput2);
  printf("The user entered: %s\n", userInput2);
  puts(userInput2);
  printf("Finished\n");
  return 0;
}
