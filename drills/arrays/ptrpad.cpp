// Scratch pad: a string backwards by index and by pointer, a pointer walked over an array, and
// the largest of ten random numbers.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "console.h"

// Largest of the first 10 elements; the first of several equal maxima is kept.
int findMax(const int* start) {
  const int* max = start;
  const int* walk = start;
  while (walk - start < 10) {
    if (*walk > *max) {
      max = walk;
    }
    walk++;
  }
  return *max;
}

int main() {
  char str1[29] = "Welcome to programming in C.";
  int length = (int)strlen(str1);

  for (int i = length - 1; i >= 0; i--) {
    printf("%c", str1[i]);
  }
  printf("\n");

  // Stops on the first character itself: stepping before the start of the array is not allowed.
  const char* walk = str1 + length - 1;
  for (;;) {
    printf("%c", *walk);
    if (walk == str1) {
      break;
    }
    walk--;
  }

  int scores[6] = {4, 6, 9, 10, 2, 1};
  int* scoreptr = scores;
  printf("scores address is %p\n", (void*)scores);
  printf("scoreptr is pointing to score address %p\n", (void*)scoreptr);
  printf("scoreptr is currently pointing to the value %d\n", *scoreptr);

  scoreptr++;
  printf("scores[1] address is %p\n", (void*)&scores[1]);
  printf("scoreptr is pointing to score address %p\n", (void*)scoreptr);
  printf("scoreptr is currently pointing to the value %d\n", *scoreptr);

  scoreptr += 2;
  printf("scores[3] address is %p\n", (void*)&scores[3]);
  printf("scoreptr is pointing to score address %p\n", (void*)scoreptr);
  printf("scoreptr is currently pointing to the value %d\n", *scoreptr);
  printf("\n");

  int x[10];
  srand((unsigned int)time(NULL));
  printf("x array = ");
  for (int i = 0; i < 10; i++) {
    x[i] = rand() % 100;
    printf("%d, ", x[i]);
  }
  printf("\n");

  int max = findMax(&x[0]);
  printf("Max value found is %d", max);
  keep_console_open();
}
