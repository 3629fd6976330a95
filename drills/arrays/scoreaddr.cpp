// A pointer walked over an array by pointer arithmetic lands on the indexed elements.
#include <cstdio>

#include "console.h"

// Prints an element's address at each stage, then the address held in the pointer and the value
// found there, so the two addresses can be compared.
int main() {
  int scores[6] = {4, 6, 9, 10, 2, 1};
  int* scoreptr = scores;

  printf("scores address is %p\n", (void*)scores);
  printf("scoreptr is pointing to score address %p\n", (void*)scoreptr);
  printf("scoreptr is currently pointing to the value %d\n", *scoreptr);

  scoreptr++;
  printf("scores[1] address is %p\n", (void*)&scores[1]);
  printf("scoreptr is pointing to score address %p\n", (void*)scoreptr);
  printf("scoreptr is currently pointing to the value %d\n", *scoreptr);

  // Counts in ints, not bytes, and from the current element: index 1 + 2 = 3, so the value printed
  // is 10.
  scoreptr += 2;
  printf("scores[3] address is %p\n", (void*)&scores[3]);
  printf("scoreptr is pointing to score address %p\n", (void*)scoreptr);
  printf("scoreptr is currently pointing to the value %d\n", *scoreptr);
  keep_console_open();
}
