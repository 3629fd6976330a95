// A record passed by value: the function changes its own copy, never the caller's record.
#include <cstdint>
#include <cstdio>

#include "console.h"

struct point {
  int32_t x;
  int32_t y;
  int32_t z;
};

void changePoint(point location) {
  location.x += 5;
  location.y -= 6;
  location.z *= 4;
  printf("The point is located at (%d,%d,%d)\n", location.x, location.y, location.z);
}

int main() {
  point pointerlocation;
  pointerlocation.x = 7;
  pointerlocation.y = 10;
  pointerlocation.z = 2;

  changePoint(pointerlocation);
  printf("The point is located at (%d,%d,%d)\n", pointerlocation.x, pointerlocation.y, pointerlocation.z);
  keep_console_open();
}
