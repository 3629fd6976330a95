// Two-dimensional arrays: one element by row and column, the row and column counts, and a count
// of the elements that hold 2.
#include <cstdio>

#include "console.h"

int main() {
  int test1[4][5];
  test1[0][0] = 5;
  test1[1][3] = 3;
  printf("The value at 1,3 is %d\n", test1[1][3]);

  int rows1 = sizeof(test1) / sizeof(test1[0]);
  int columns1 = sizeof(test1[0]) / sizeof(test1[0][0]);
  printf("There are %d elements in the row\n", rows1);
  printf("There are %d elements in the column\n", columns1);

  int twos = 0;
  int test2[3][4] = {{3, 2, 6, 5}, {2, 7, 8, 1}, {4, 2, 7, 2}};
  int rows2 = sizeof(test2) / sizeof(test2[0]);
  int columns2 = sizeof(test2[0]) / sizeof(test2[0][0]);
  for (int r = 0; r < rows2; r++) {
    for (int c = 0; c < columns2; c++) {
      if (test2[r][c] == 2) {
        twos++;
      }
    }
  }
  printf("The number 2 was found %d times\n", twos);
  keep_console_open();
}
