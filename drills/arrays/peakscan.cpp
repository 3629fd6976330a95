// The largest of ten random numbers, found by walking the array with a pointer.
#include <cstdio>
#include <cstdlib>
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
    printf("value %lld\n", (long long)(walk - start));
    walk++;
  }
  return *max;
}

int main() {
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
