/*
 * Renders bytes as pairs of hex digits, the text of a whole buffer being built one byte at a time.
 */
#include "hubcodec/hex.h"

namespace hubcodec {

void append_hex(std::string& out, unsigned char byte, HexLetters letters) {
  const char* digits = letters == HexLetters::upper ? "0123456789ABCDEF" : "0123456789abcdef";
  // The byte 0xAF takes digit 10 here and digit 15 below.
  out += digits[byte >> 4];
  out += digits[byte & 15];
}

std::string hex_text(const unsigned char* bytes, std::size_t size, HexLetters letters) {
  std::string text;
  text.reserve(2 * size);
  for (std::size_t i = 0; i < size; ++i) append_hex(text, bytes[i], letters);
  return text;
}

}  // namespace hubcodec
