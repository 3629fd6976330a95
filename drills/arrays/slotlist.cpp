// Values assigned to the elements of an array one by one, then every element with its index.
#include <cstdio>

int main() {
  // Only the first five elements get a value below; the initialiser gives the rest a defined 0.
  int x[10] = {0};
  x[0] = 14;
  x[1] = 17;
  x[2] = 21;
  x[3] = 3;
  x[4] = 10;
  int count = 10;

  for (int i = 0; i < count; i++) {
    printf("Index %d holds the following value: %d\n", i, x[i]);
  }
  printf("end");
  return 0;
}
