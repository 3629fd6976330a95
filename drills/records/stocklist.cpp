// An array of records, one of them changed through a pointer handed to a function.
#include <cstdint>
#include <cstdio>

#include "console.h"

struct stockItem {
  const char* name;
  int32_t quantity;
};

void updateQuantity(stockItem* item) { item->quantity = 10; }

int main() {
  stockItem mystock[3] = {{"Soap", 15}, {"toothpaste", 20}, {"shampoo", 8}};

  stockItem* stockPtr = &mystock[0];
  stockPtr++;
  updateQuantity(stockPtr);
  for (int i = 0; i < 3; i++) {
    printf("There is %d quantity of %s\n", mystock[i].quantity, mystock[i].name);
  }
  keep_console_open();
}
