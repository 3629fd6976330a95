// Times a hand-written insertion sort against the library's qsort on the same 50000 values.
#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "console.h"

// Ascending, in place; equal values are never moved past each other.
void insertionSort(int* array, int count) {
  for (int i = 1; i < count; i++) {
    int j = i - 1;
    const int key = array[i];
    while (j >= 0 && array[j] > key) {
      array[j + 1] = array[j];
      j = j - 1;
    }
    array[j + 1] = key;
  }
}

// The values lie between 0 and 99, so the difference cannot overflow.
int compareInts(const void* first, const void* second) {
  return *static_cast<const int*>(first) - *static_cast<const int*>(second);
}

// Processor time between two readings, in seconds.
double secondsBetween(clock_t start, clock_t end) { return static_cast<double>(end - start) / CLOCKS_PER_SEC; }

int main() {
  const int count = 50000;
  // 400000 bytes of stack together: within the 1 MiB main-thread stack of the desktop target.
  int raDS1[count];
  int raDS2[count];

  srand(static_cast<unsigned int>(time(nullptr)));
  printf("Insertion versus Qsort\n");
  printf("here is the array\n");
  for (int i = 0; i < count; i++) {
    const int value = rand() % 100;
    raDS2[i] = value;
    raDS1[i] = value;
  }
  printf("\n");
  printf("\n");
  printf("Insertion sort\n");

  clock_t start = clock();
  insertionSort(raDS1, count);
  clock_t end = clock();
  double elapsed = secondsBetween(start, end);
  printf("Here is the sorted array\n");
  printf("\n");
  printf("Insertion sort total time %lf\n", elapsed);

  printf("\n");
  printf("Qsort\n");
  start = clock();
  qsort(raDS2, count, sizeof(int), compareInts);
  end = clock();
  elapsed = secondsBetween(start, end);
  printf("Here is the sorted array\n");
  printf("\n");
  printf("Qsort total time %lf\n", elapsed);

  keep_console_open();
}
