// Five six-sided dice from one seeding with the clock.
#include <cstdio>
#include <cstdlib>
#include <ctime>

int main() {
  srand((unsigned int)time(NULL));
  int d1 = (rand() % 6) + 1;
  int d2 = (rand() % 6) + 1;
  int d3 = (rand() % 6) + 1;
  int d4 = (rand() % 6) + 1;
  int d5 = (rand() % 6) + 1;

  printf("d1 = %d\n", d1);
  printf("d2 = %d\n", d2);
  printf("d3 = %d\n", d3);
  printf("d4 = %d\n", d4);
  printf("d5 = %d\n", d5);
  printf("Finished");
  return 0;
}
