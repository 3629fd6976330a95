// One step of an element pointer and of a row pointer into a two-dimensional array.
#include <cstdio>

#include "console.h"

int main() {
  int x[3][4] = {{1, 2, 3, 4}, {8, 7, 6, 5}, {0, 9, 3, 2}};
  const char* str1[4] = {"Pointers", "are", "fun", "!"};
  int* ptr = &x[0][0];
  // The formatter takes "int (" for a cast and would write int(*ptrarray)[4].
  // clang-format off
  int (*ptrarray)[4] = x;
  // clang-format on

  printf("Address pointed to by ptr = %p\n", (void*)ptr);
  printf("Current valued for ptr = %d\n", *ptr);
  printf("Address pointed to by ptrarray[] = %p\n", (void*)ptrarray);
  printf("Current valued for ptrarray[0] = %d\n", (*ptrarray)[0]);

  ptr++;
  ptrarray++;

  printf("Address pointed to by ptr = %p\n", (void*)ptr);
  printf("Current valued for ptr = %d\n", *ptr);
  printf("Address pointed to by ptrarray[] = %p\n", (void*)ptrarray);
  printf("Current valued for ptrarray[0] = %d\n", (*ptrarray)[0]);

  printf("%s %s %s%s \n", str1[0], str1[1], str1[2], str1[3]);
  keep_console_open();
}
