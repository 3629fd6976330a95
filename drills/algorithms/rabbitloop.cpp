// Prints the Fibonacci numbers F(1) to F(45), each computed afresh by a loop.
#include <cinttypes>
#include <cstdint>
#include <cstdio>

#include "console.h"

// 32 bits, as on the desktop target: F(45) is the last Fibonacci number that fits.
int32_t fibonacci(int n) {
  if (n <= 2) {
    return 1;
  }
  int32_t result = 0;
  int32_t last = 1;
  int32_t beforeLast = 1;
  for (int k = 3; k <= n; k++) {
    result = last + beforeLast;
    beforeLast = last;
    last = result;
  }
  return result;
}

int main() {
  for (int i = 1; i <= 45; i++) {
    printf("Fibonacci(%d) result is %" PRId32 " \n", i, fibonacci(i));
  }
  keep_console_open();
}
