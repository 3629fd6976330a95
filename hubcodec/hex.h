// A byte as two hex digits, written in one place. Names and tokens that the hub makes are in lower
// case; escapes in the manner of percent-encoding (and the monitor's \xHH) are in upper case, as
// each has always been printed.
#pragma once

#include <cstddef>
#include <string>

namespace hubcodec {

enum class HexLetters { lower, upper };

// Appends the byte's two digits, the high one first.
void append_hex(std::string& out, unsigned char byte, HexLetters letters);

// Every byte's two digits, in order.
std::string hex_text(const unsigned char* bytes, std::size_t size, HexLetters letters);

}  // namespace hubcodec
