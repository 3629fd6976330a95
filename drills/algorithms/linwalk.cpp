// Linear work: the work function walks a pointer over the five elements, touching each once.
#include <cstdio>

#include "console.h"

void addToEach(int* array, int value) {
  for (int step = 0; step < 5; step++) {
    *array += value;
    array++;
  }
}

int main() {
  int myarray[5] = {6, 7, 8, 2, 3};

  addToEach(myarray, 3);
  for (int i = 0; i < 5; i++) {
    printf("%d  ", myarray[i]);
  }
  printf("\n");
  keep_console_open();
}
