// Prints the Fibonacci numbers F(1) to F(45), each computed by plain double recursion with no
// cache: the slow twin of rabbitloop, whose lines come ever more slowly.
#include <cinttypes>
#include <cstdint>
#include <cstdio>

#include "console.h"

// 32 bits, as on the desktop target: F(45) is the last Fibonacci number that fits.
int32_t fibonacci(int n) {
  if (n <= 2) {
    return 1;
  }
  return fibonacci(n - 1) + fibonacci(n - 2);
}

int main() {
  for (int i = 1; i <= 45; i++) {
    printf("Fibonacci(%d) result is %" PRId32 " \n", i, fibonacci(i));
    // Each line is shown as soon as it is known, also when the output is not a terminal.
    fflush(stdout);
  }
  keep_console_open();
}
