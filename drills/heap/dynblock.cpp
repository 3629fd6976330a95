// Fills a heap block of three integers through a cursor stepped forward, then steps the cursor back
// and forth to print two of the values.
#include <cstdio>
#include <cstdlib>

#include "console.h"

int main() {
  // heapValues keeps the start of the block for the release; valuePtr is only a cursor.
  int* valuePtr = static_cast<int*>(malloc(3 * sizeof(int)));
  int* heapValues = valuePtr;
  if (valuePtr == nullptr) {
    printf("Failed to allocate memory\n");
    keep_console_open();
  }

  *valuePtr = 17;
  ++valuePtr;
  *valuePtr = 21;
  ++valuePtr;
  *valuePtr = 4;
  printf("The current value pointed to in the Heap is: %d\n", *valuePtr);

  --valuePtr;
  --valuePtr;
  printf("The current value pointed to in the Heap is: %d\n", *valuePtr);

  ++valuePtr;
  free(heapValues);
  keep_console_open();
}
