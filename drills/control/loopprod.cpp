// The factorial of a typed number, built by a counting loop.
#include <cstdio>
#include <cstdlib>

#include "bounded.h"
#include "console.h"

// 12! is the largest factorial that fits a 32-bit signed int; larger n would overflow the product.
constexpr int largestFactorialArgument = 12;

// The field width of "%9s": a typed number is read as a word of at most this many characters.
constexpr int numberWidth = 9;

int main() {
  // Room for the word and its terminator; stays empty (and so converts to 0) when input ends
  // before a word.
  char userNumber[numberWidth + 1] = "";
  int product = 1;

  printf("Calcualte a factorial\n");
  printf("Enter an integer value for n\n");
  scanf_s("%9s", userNumber, static_cast<unsigned>(sizeof userNumber));
  const int n = atoi(userNumber);

  if (n > largestFactorialArgument) {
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
