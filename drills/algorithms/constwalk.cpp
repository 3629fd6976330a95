// Constant work: the work function touches one element, whatever the array's length.
#include <cstdio>

#include "console.h"

void addToFirst(int* array, int value) { array[0] += value; }

int main() {
  int myarray[5] = {6, 7, 8, 2, 3};

  addToFirst(myarray, 3);
  for (int i = 0; i < 5; i++) {
    printf("%d  ", myarray[i]);
  }
  printf("\n");
  keep_console_open();
}
