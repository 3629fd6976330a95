// Prints a week-day number, kept as a day of an enumeration numbered from Monday = 1.
#include <cstdint>
#include <cstdio>

#include "console.h"

enum weekDay : int32_t { Monday = 1, Tuesday, Wednesday, Thursday, Friday, Saturday, Sunday };
static_assert(Thursday == 4);

int main() {
  const weekDay today = Thursday;

  printf("The week day number is %d", static_cast<int>(today));
  keep_console_open();
}
