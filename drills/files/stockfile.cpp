// Writes four produce records to a binary file, lists them back, then visits each record by its
// position to pick out one item by name.
#include <bit>
#include <cinttypes>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "bounded.h"
#include "console.h"

// One record of the inventory file: 24 bytes, the name at offset 0 and the quantity as a
// little-endian 32-bit integer at offset 20, with no filler anywhere.
struct produceItem {
  char name[20];
  int32_t quantity;
};
static_assert(sizeof(produceItem) == 24, "a record is 24 bytes in the file");
static_assert(offsetof(produceItem, name) == 0, "the name starts a record");
static_assert(offsetof(produceItem, quantity) == 20, "the quantity follows the 20-byte name");
static_assert(std::endian::native == std::endian::little, "records are written in host byte order");

// A name read from a file need not be terminated within its field, so at most the field is printed.
void printItem(const produceItem& item) {
  printf("Produce Name: %.*s\n", static_cast<int>(sizeof item.name), item.name);
  printf("Quantity: %d\n\n", static_cast<int>(item.quantity));
}

int main() {
  uint64_t pos = 0;
  int32_t itemCount = 0;
  // Zero-filled, so that the bytes after each name's terminator are zeros in the file too.
  produceItem invProduce[4] = {};
  produceItem invProduceRead = {};
  FILE* fp = nullptr;

  strcpy_s(invProduce[0].name, sizeof invProduce[0].name, "Apples");
  invProduce[0].quantity = 40;
  strcpy_s(invProduce[1].name, sizeof invProduce[1].name, "Oranges");
  invProduce[1].quantity = 30;
  strcpy_s(invProduce[2].name, sizeof invProduce[2].name, "Bananas");
  invProduce[2].quantity = 55;
  strcpy_s(invProduce[3].name, sizeof invProduce[3].name, "Lettuce");
  invProduce[3].quantity = 23;

  fopen_s(&fp, "c:\\testfiles\\inventory.dat", "wb");
  if (fp == nullptr) {
    // Without a new file the program still reads whatever an earlier run left there.
    printf("Failed to create file\n");
  } else {
    for (int i = 0; i < 4; ++i) {
      fwrite(&invProduce[i], sizeof(produceItem), 1, fp);
    }
    fclose(fp);
  }

  fopen_s(&fp, "c:\\testfiles\\inventory.dat", "rb");
  if (fp == nullptr) {
    printf("Failed to open file\n");
    keep_console_open();
  }

  // Only whole records count: a short one at the end ends the listing.
  while (fread(&invProduceRead, sizeof(produceItem), 1, fp) == 1) {
    printItem(invProduceRead);
    ++itemCount;
  }

  printf("\nSearch for a specific item\n");
  fseek(fp, 0, SEEK_SET);
  for (int32_t k = 0; k < itemCount; ++k) {
    fseek(fp, static_cast<long>(k * sizeof(produceItem)), SEEK_SET);
    // ftell gives the byte offset on every host; these files are far below its 2 GiB limit.
    pos = static_cast<uint64_t>(ftell(fp));
    printf("%" PRIu64 "\n", pos);
    // A record that can no longer be read is not compared, rather than comparing the previous one.
    if (fread(&invProduceRead, sizeof(produceItem), 1, fp) == 1 &&
        strncmp(invProduceRead.name, "Bananas", sizeof invProduceRead.name) == 0) {
      printItem(invProduceRead);
    }
  }
  fclose(fp);

  keep_console_open();
}
