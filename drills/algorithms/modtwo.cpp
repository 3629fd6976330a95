// Reads a whole number and tells whether it is even or odd, by two functions that call each other
// while counting the number down to 0.
#include <cstdio>
#include <cstdlib>

#include "bounded.h"
#include "console.h"

// The largest argument checkEven is given: each unit of it is one nested call, and this many fit
// easily into the 1 MiB main-thread stack of the desktop target, at any optimisation level and
// under the sanitizers.
constexpr int largestParityArgument = 10000;

// The field width of "%9s": a typed number is read as a word of at most this many characters.
constexpr int numberWidth = 9;

const char* checkOdd(int n);

const char* checkEven(int n) {
  if (n == 0) {
    return "Even";
  }
  return checkOdd(n - 1);
}

const char* checkOdd(int n) {
  if (n == 0) {
    return "Odd";
  }
  return checkEven(n - 1);
}

int main() {
  // Room for the word and its terminator; stays empty (and so converts to 0) when input ends
  // before a word.
  char userNumber[numberWidth + 1] = "";

  printf("Enter an integer value\n");
  scanf_s("%9s", userNumber, static_cast<unsigned>(sizeof userNumber));
  const int n = atoi(userNumber);

  if (n < -largestParityArgument || n > largestParityArgument) {
    printf("The number %d is too far from 0 to count down: enter a number from %d to %d\n", n, -largestParityArgument,
           largestParityArgument);
  } else {
    // Counting down never reaches 0 from below; -n has the same parity as n.
    printf("The number %d is %s\n", n, checkEven(n < 0 ? -n : n));
  }
  keep_console_open();
}
