// A record reached through a pointer: every field is read with ->.
#include <cstdint>
#include <cstdio>

#include "console.h"

struct point {
  int32_t x;
  int32_t y;
  int32_t z;
};

int main() {
  point pointerlocation;
  pointerlocation.x = 7;
  pointerlocation.y = 10;
  pointerlocation.z = 2;
  point* pointPtr = &pointerlocation;

  printf("The point is located at (%d,%d,%d)\n", pointPtr->x, pointPtr->y, pointPtr->z);
  keep_console_open();
}
