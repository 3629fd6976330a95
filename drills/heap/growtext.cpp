// Puts a text in a 40-character heap block, grows the block to 80 characters with realloc and
// appends a second sentence.
#include <cstdio>
#include <cstdlib>

#include "bounded.h"
#include "console.h"

// The text's block holds 40 characters at first and 80 once grown.
constexpr size_t firstBlockSize = 40;
constexpr size_t grownBlockSize = 80;

int main() {
  // heapText always holds the latest block the heap returned: the one to release.
  char* text = static_cast<char*>(malloc(firstBlockSize));
  char* heapText = text;
  if (text == nullptr) {
    printf("Failed to allocate memory\n");
    exit(1);
  }
  strcpy_s(text, firstBlockSize, "Working with Heap memory is fun!");
  printf("%s\n", text);

  // After realloc only its result is used: the old pointer may name a released block.
  char* grownText = static_cast<char*>(realloc(text, grownBlockSize));
  if (grownText == nullptr) {
    // The 40-character block is still valid; the end of the process returns it.
    printf("Failed to allocate more memory\n");
    exit(1);
  }
  heapText = grownText;
  strcat_s(grownText, grownBlockSize, " Make sure you track the Heap size.");
  printf("%s\n", grownText);

  free(heapText);
  keep_console_open();
}
