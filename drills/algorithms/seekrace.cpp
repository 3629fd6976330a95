// Times a linear search of an unsorted array against a sort followed by a binary search.
#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "console.h"

// Index of the first of the count elements that equals value, or -1.
int linearSearch(const int* array, int count, int value) {
  for (int i = 0; i < count; i++) {
    if (array[i] == value) {
      return i;
    }
  }
  return -1;
}

// The values lie between 0 and 99, so the difference cannot overflow.
int compareInts(const void* first, const void* second) {
  return *static_cast<const int*>(first) - *static_cast<const int*>(second);
}

// Processor time between two readings, in seconds.
double secondsBetween(clock_t start, clock_t end) { return static_cast<double>(end - start) / CLOCKS_PER_SEC; }

int main() {
  const int count = 100;
  int searchValue = 76;
  int raDS1[count];
  int raDS2[count];

  srand(static_cast<unsigned int>(time(nullptr)));
  printf("Linear versus Binary\n");
  printf("here is the array\n");
  for (int i = 0; i < count; i++) {
    const int value = rand() % 100;
    raDS2[i] = value;
    raDS1[i] = value;
  }
  printf("\n");
  printf("\n");
  printf("Linear Search\n");

  clock_t start = clock();
  const int linearResult = linearSearch(raDS1, count, searchValue);
  clock_t end = clock();
  double elapsed = secondsBetween(start, end);
  if (linearResult != -1) {
    printf("76 was found\n");
  } else {
    printf("76 was not found\n");
  }
  printf("Linear search total time %lf\n", elapsed);

  printf("\n");
  printf("Binary\n");
  // The sort is part of what the binary search costs on unsorted data, so it is timed with it.
  start = clock();
  qsort(raDS2, count, sizeof(int), compareInts);
  const int* binaryResult = static_cast<const int*>(bsearch(&searchValue, raDS2, count, sizeof(int), compareInts));
  end = clock();
  elapsed = secondsBetween(start, end);
  if (binaryResult != nullptr) {
    printf("76 was found\n");
  } else {
    printf("76 was not found\n");
  }
  printf("Binary search total time %lf\n", elapsed);

  keep_console_open();
}
