// Quadratic work: the work function makes five passes over the five elements, 25 updates in all.
#include <cstdio>

#include "console.h"

void scaleRepeatedly(int* array, int factor) {
  int* const first = array;
  for (int pass = 0; pass < 5; pass++) {
    int* element = first;
    for (int step = 0; step < 5; step++) {
      *element = *element * factor - pass;
      element++;
    }
  }
}

int main() {
  int myarray[5] = {6, 7, 8, 2, 3};

  scaleRepeatedly(myarray, 2);
  for (int i = 0; i < 5; i++) {
    printf("%d  ", myarray[i]);
  }
  printf("\n");
  keep_console_open();
}
