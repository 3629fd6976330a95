// The seed decides the draws: a fixed seed repeats, a seed from the clock changes each second.
#include <cstdio>
#include <cstdlib>
#include <ctime>

int main() {
  srand(51);
  double r1 = (double)rand();
  printf("r1 = %lf\n", r1);

  srand((unsigned int)time(NULL));
  double r2 = (double)rand();
  printf("r2 = %lf\n", r2);
  printf("Finished");
  return 0;
}
