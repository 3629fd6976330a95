// Function-like macros: a sum of a value with itself, and an array's element count.
#include <cstdio>

#include "console.h"

#define ADD_SELF(a) ((a) + (a))
#define ELEMENT_COUNT(array) ((int)(sizeof(array) / sizeof((array)[0])))

int main() {
  int x = 2;
  printf("The sum of x + x = %d\n", ADD_SELF(x));

  int firstList[5];
  firstList[0] = 1;
  firstList[1] = 7;
  firstList[2] = 24;
  firstList[3] = 5;
  firstList[4] = 42;
  int firstCount = ELEMENT_COUNT(firstList);
  printf("%d\n", firstCount);

  int secondList[] = {1, 7, 24, 5, 42, 53};
  int secondCount = ELEMENT_COUNT(secondList);
  printf("%d\n", secondCount);

  keep_console_open();
}
