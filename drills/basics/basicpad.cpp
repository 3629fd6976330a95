// A first counting loop.
#include <cstdio>

int main() {
  int x;
  for (x = 0; x < 10; x++) {
    printf("This is loop number %d\n", x);
  }
  printf("The value of x is %d", x);
  return 0;
}
