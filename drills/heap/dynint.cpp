// Stores one integer in a heap block, prints it back from there and releases the block.
#include <cstdio>
#include <cstdlib>

#include "console.h"

int main() {
  int* heapNumber = static_cast<int*>(malloc(sizeof(int)));
  // Without a block there is nothing to show; the program just stays open.
  if (heapNumber != nullptr) {
    *heapNumber = 17;
    printf("The value stored in the Heap is: %d\n", *heapNumber);
    free(heapNumber);
  }
  keep_console_open();
}
