// The factorial of a typed number, built by a counting loop.
#include <cstdio>
#include <cstdlib>

#include "bounded.h"
#include "console.h"

// 12! = 479001600 is the largest factorial that a 32-bit signed integer holds.
const int LARGEST_FITTING_N = 12;

int main() {
  char userNumber[10] = "";  // stays empty when the input ends before a word: n is then 0
  int product = 1;

  printf("Calcualte a factorial\n");
  printf("Enter an integer value for n\n");
  scanf_s("%9s", userNumber, 10);
  const int n = atoi(userNumber);

  if (n > LARGEST_FITTING_N) {
    printf("The factoraul for %d does not fit in 32 bits\n", n);
  } else {
    if (n != 1 && n != 0) {
      for (int i = 1; i <= n; i++) {
        product = product * i;
      }
    }
    printf("The factoraul for %d is %d\n", n, product);
  }
  keep_console_open();
}
