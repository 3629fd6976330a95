// One variable each of int, double and char, printed with the matching conversions.
#include <cstdio>

int main() {
  int x = 5;
  double y = 2.5;
  char c = 'g';

  printf("x = %d\n", x);
  printf("y = %lf\n", y);
  printf("c = %c\n", c);
  printf("Finished");
  return 0;
}
