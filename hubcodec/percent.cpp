/*
 * Escapes the bytes a caller's test refuses and turns percent escapes back into bytes;
 * percent-encoding is the general escaper run with the unreserved test and a "%" prefix.
 */
#include "hubcodec/percent.h"

#include "hubcodec/hex.h"

namespace hubcodec {

namespace {

bool unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
         c == '.' || c == '~';
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

}  // namespace

std::string escape_bytes(std::string_view text, bool (*keep)(unsigned char), std::string_view prefix) {
  std::string out;
  out.reserve(text.size());
  for (const unsigned char c : text) {
    if (keep(c)) {
      out += static_cast<char>(c);
    } else {
      out += prefix;
      append_hex(out, c, HexLetters::upper);
    }
  }
  return out;
}

std::string percent_encode(std::string_view text) { return escape_bytes(text, unreserved, "%"); }

std::optional<std::string> percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out += text[i];
      continue;
    }
    // Both digits must exist: in "a%4" i is 1 and i + 2 equals the size 3, so the text is refused.
    if (i + 2 >= text.size()) return std::nullopt;
    const int high = hex_value(text[i + 1]);
    const int low = hex_value(text[i + 2]);
    if (high < 0 || low < 0) return std::nullopt;
    out += static_cast<char>(high * 16 + low);
    // Together with the loop's own step this passes the whole escape; "%2F" has given 2 * 16 + 15
    // = 47, a '/'.
    i += 2;
  }
  return out;
}

}  // namespace hubcodec
