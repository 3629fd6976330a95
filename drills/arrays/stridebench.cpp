// Every element of an array updated by walking a pointer through it.
#include <cstdio>

#include "console.h"

// Element k gains 50 - k; the pointer itself moves from element to element.
void addByPointer(int* array, int count) {
  for (int k = 0; k < count; k++) {
    *array += 50 - k;
    array++;
  }
}

// The same update by subscript from a start that never moves. Kept for comparison; not called.
void addByIndex(int* array, int count) {
  for (int k = 0; k < count; k++) {
    array[k] += 50 - k;
  }
}

int main() {
  int testarray[5] = {30, 26, 18, 3, 7};

  addByPointer(testarray, 5);
  for (int i = 0; i < 5; i++) {
    printf("%d ", testarray[i]);
  }
  printf("\n");
  keep_console_open();
}
