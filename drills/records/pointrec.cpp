// A record of three coordinates, set and printed field by field.
#include <cstdint>
#include <cstdio>

#include "console.h"

struct point {
  int32_t x;
  int32_t y;
  int32_t z;
};

int main() {
  point pointlocation;
  pointlocation.x = 7;
  pointlocation.y = 10;
  pointlocation.z = 2;

  printf("The point is located at (%d,%d,%d)\n", pointlocation.x, pointlocation.y, pointlocation.z);
  keep_console_open();
}
