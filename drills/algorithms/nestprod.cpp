// Reads a whole number and prints its factorial, computed by a recursive function.
#include <climits>
#include <cstdio>
#include <cstdlib>

#include "bounded.h"
#include "console.h"

// 12! is the largest factorial that fits a 32-bit signed int; larger n would overflow the product.
constexpr int largestFactorialArgument = 12;

// The field width of "%9s": a typed number is read as a word of at most this many characters.
constexpr int numberWidth = 9;

constexpr int factorial(int n) {
  if (n == 1 || n == 0) {
    return 1;
  }
  return n * factorial(n - 1);
}

static_assert(sizeof(int) == 4, "the factorial is a 32-bit signed integer");
static_assert(factorial(largestFactorialArgument) == 479001600);
static_assert(factorial(largestFactorialArgument) > INT_MAX / (largestFactorialArgument + 1),
              "the next factorial must not fit, or the limit is set too low");

int main() {
  // Room for the word and its terminator; stays empty (and so converts to 0) when input ends
  // before a word.
  char userNumber[numberWidth + 1] = "";

  printf("Calculate a factorial\n");
  printf("Enter an integer value for n\n");
  scanf_s("%9s", userNumber, static_cast<unsigned>(sizeof userNumber));
  const int n = atoi(userNumber);

  // The recursion only reaches its base case from 0 upward, and stays within 32 bits up to 12.
  if (n < 0) {
    printf("The factorial for %d is not defined: enter a number from 0 to %d\n", n, largestFactorialArgument);
  } else if (n > largestFactorialArgument) {
    printf("The factorial for %d does not fit a 32-bit integer: enter a number from 0 to %d\n", n,
           largestFactorialArgument);
  } else {
    printf("The factorial for %d is %d\n", n, factorial(n));
  }
  keep_console_open();
}
