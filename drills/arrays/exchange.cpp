// Two ints swapped by passing their addresses.
#include <cstdio>

#include "console.h"

void swapByPointer(int* first, int* second) {
  int temp = *first;
  *first = *second;
  *second = temp;
}

int main() {
  int a = 6;
  int b = 1;
  printf("a = %d\n", a);
  printf("b = %d\n", b);

  swapByPointer(&a, &b);
  printf("a = %d\n", a);
  printf("b = %d\n", b);
  keep_console_open();
}
