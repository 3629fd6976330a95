// A pointer to an int: a store through it changes the variable, not an earlier copy of it.
#include <cstdio>

#include "console.h"

int main() {
  int x = 5;
  int* ptr = &x;
  int y = *ptr;

  printf("X is %d, &x is %p\n", x, (void*)&x);
  printf("*ptr is %d, ptr is %p, and &ptr is %p\n", *ptr, (void*)ptr, (void*)&ptr);
  printf("Y is %d\n", y);

  *ptr = 9;

  printf("X is %d, &x is %p\n", x, (void*)&x);
  printf("*ptr is %d, ptr is %p, and &ptr is %p\n", *ptr, (void*)ptr, (void*)&ptr);
  printf("Y is %d\n", y);
  keep_console_open();
}
