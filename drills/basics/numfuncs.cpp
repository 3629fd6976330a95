// The standard math functions on fixed values, and one draw from the unseeded generator.
#include <cmath>
#include <cstdio>
#include <cstdlib>

int main() {
  double x = 2.6;
  int y = 7;

  int j = abs(y);
  printf("j = %d\n", j);
  double k = ceil(x);
  printf("k = %lf\n", k);
  double t = floor(x);
  printf("t = %lf\n", t);
  double maxv = fmax(x, (double)y);
  printf("maxv = %lf\n", maxv);
  double minv = fmin(x, (double)y);
  printf("minv = %lf\n", minv);
  double z = round(x);
  printf("z = %lf\n", z);
  double r = (double)rand();
  printf("r = %lf\n", r);
  printf("Finished");
  return 0;
}
