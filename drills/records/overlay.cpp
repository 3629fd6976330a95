// A union: two members share one storage, and only the member written last is read.
#include <cstdint>
#include <cstdio>

#include "console.h"

union testData {
  const char* str;
  int32_t x;
};

int main() {
  testData mytest;

  mytest.str = "Hello World";
  printf("%s\n", mytest.str);
  mytest.x = 7;
  printf("x = %d\n", mytest.x);
  keep_console_open();
}
