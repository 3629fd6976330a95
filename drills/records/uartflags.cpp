// Serial-port settings packed as bit-fields into one 32-bit word, decoded into display texts.
#include <cstdint>
#include <cstdio>

#include "console.h"

struct uartSettings {
  uint32_t baudRate : 3;
  uint32_t dataBits : 1;
  uint32_t parityMode : 2;
  uint32_t flowControl : 2;
};

static_assert(sizeof(uartSettings) == sizeof(uint32_t), "the settings must fit one 32-bit word");

// One switch per field; a field's value is read back at its own width, so every case is listed.
constexpr const char* baudRateName(unsigned code) {
  switch (code) {
    case 0: return "4800";
    case 1: return "9600";
    case 2: return "19200";
    case 3: return "28800";
    case 4: return "38400";
    case 5: return "57600";
    case 6: return "76800";
    case 7: return "115200";
  }
  return "";
}

constexpr const char* dataBitsName(unsigned code) {
  switch (code) {
    case 0: return "7";
    case 1: return "8";
  }
  return "";
}

constexpr const char* parityName(unsigned code) {
  switch (code) {
    case 0: return "None";
    case 1: return "Odd";
    case 2: return "Even";
    case 3: return "None";
  }
  return "";
}

constexpr const char* flowControlName(unsigned code) {
  switch (code) {
    case 0: return "None";
    case 1: return "RTS/CTS";
    case 2: return "XON/XOFF";
    case 3: return "Hardware";
  }
  return "";
}

// True when every value from 0 to largest has a non-empty text.
constexpr bool everyValueHasText(const char* (*name)(unsigned), unsigned largest) {
  for (unsigned code = 0; code <= largest; code++) {
    if (name(code)[0] == '\0') {
      return false;
    }
  }
  return true;
}

// The largest value each field can hold, found by stepping down from 0 at the field's own width.
constexpr uartSettings largestValues() {
  uartSettings all{};
  all.baudRate--;
  all.dataBits--;
  all.parityMode--;
  all.flowControl--;
  return all;
}

static_assert(everyValueHasText(baudRateName, largestValues().baudRate));
static_assert(everyValueHasText(dataBitsName, largestValues().dataBits));
static_assert(everyValueHasText(parityName, largestValues().parityMode));
static_assert(everyValueHasText(flowControlName, largestValues().flowControl));

int main() {
  const uartSettings uart1 = {7, 1, 0, 0};

  const char* baudText = baudRateName(uart1.baudRate);
  const char* dataBitsText = dataBitsName(uart1.dataBits);
  const char* parityText = parityName(uart1.parityMode);
  const char* flowText = flowControlName(uart1.flowControl);

  printf("Uart1 settings are:\n");
  printf("Baud Rate: %s\n", baudText);
  printf("Data Bits: %s\n", dataBitsText);
  printf("Parity:    %s\n", parityText);
  printf("Flow control: %s\n", flowText);
  keep_console_open();
}
