// An element pointer and a row pointer into a two-dimensional array, before and after one step,
// and a sentence from an array of string pointers.
#include <cstdint>
#include <cstdio>

#include "console.h"

// Address of the row that lies `rows` rows past `row`. Computed on the integer value of the address:
// the rows past the end of the array are only named here, and a pointer beyond one past the end
// may not even be formed. The result is for printing only.
const void* rowAddress(const int (*row)[4], int rows) {
  return (const void*)((uintptr_t)row + (uintptr_t)rows * sizeof(*row));
}

void printBlock(const int* ptr, const int (*ptrarray)[4]) {
  printf("Address pointed to by ptr = %p\n", (const void*)ptr);
  printf("Current valued for ptr = %d\n", *ptr);
  printf("\n");
  printf("Address pointed to by ptrarray[] = %p\n", (const void*)ptrarray);
  printf("Address pointed to by ptrarray[0] = %p\n", rowAddress(ptrarray, 0));
  printf("Current valued for ptrarray[0] = %d\n", (*ptrarray)[0]);
  printf("Address pointed to by ptrarray[1] = %p\n", rowAddress(ptrarray, 1));
  printf("Current valued for ptrarray[1] = %d\n", (*ptrarray)[1]);
  printf("Address pointed to by ptrarray[2] = %p\n", rowAddress(ptrarray, 2));
  printf("Current valued for ptrarray[2] = %d\n", (*ptrarray)[2]);
  printf("Address pointed to by ptrarray[3] = %p\n", rowAddress(ptrarray, 3));
  printf("Current valued for ptrarray[3] = %d\n", (*ptrarray)[3]);
}

int main() {
  int x[3][4] = {{1, 2, 3, 4}, {8, 7, 6, 5}, {0, 9, 3, 2}};
  const char* str1[4] = {"Pointers", "are", "fun", "!"};
  int* ptr = &x[0][0];
  // The formatter takes "int (" for a cast and would write int(*ptrarray)[4].
  // clang-format off
  int (*ptrarray)[4] = x;
  // clang-format on

  printBlock(ptr, ptrarray);
  printf("\n");

  ptr++;
  ptrarray++;
  printBlock(ptr, ptrarray);

  printf("%s %s %s%s \n", str1[0], str1[1], str1[2], str1[3]);
  keep_console_open();
}
