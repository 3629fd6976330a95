// Changes every element of an array in place through a pointer to its first element.
#include <cstdio>

void addFive(int* array, int count) {
  for (int i = 0; i < count; i++) {
    array[i] += 5;
  }
}

int main() {
  int numarray[6] = {6, 8, 9, 3, 2, 1};

  addFive(numarray, 6);
  for (int i = 0; i < 6; i++) {
    printf("%d, ", numarray[i]);
  }
  return 0;
}
