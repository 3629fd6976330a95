// Integer and floating-point arithmetic, including a truncating conversion.
#include <cstdio>

int main() {
  int x = 9;
  int y = 2;
  int i = 100;
  double j = 1.5;

  x = x + y;
  j = j + 1.0;
  y = x * 3 + 5;
  i = i % y;
  j = j + i;
  i = i - 1;
  y = y - (int)j;  // truncate first, then subtract as integers

  printf("x= %d\n", x);
  printf("y= %d\n", y);
  printf("i= %d\n", i);
  printf("j= %lf\n", j);
  printf("Finished");
  return 0;
}
