// What the fuzz targets share: checks that hold in every build type (the fuzz build defines
// NDEBUG, which leaves assert() out), the input as text and split into its parts, and a test of
// UTF-8 for what must be printable or publishable.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <utility>

namespace fuzz {

// What a target leaves behind that a failed check must not (the hub's state folder): the process
// ends at once, without its static objects' destructors.
inline void (*before_failure)() = nullptr;

// Ends the run the way libFuzzer and the replay both notice: the input is kept as a finding.
[[noreturn]] inline void fail(const char* file, int line, const char* condition, std::string_view detail) {
  std::fprintf(stderr, "%s:%d: check failed: %s\n", file, line, condition);
  // A detail can be a whole answer of the hub (its start tells enough) and hold any byte.
  if (!detail.empty()) {
    std::string shown;
    for (const unsigned char c : detail.substr(0, 2000)) {
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\x%02X", c);
      shown += c >= 0x20 && c < 0x7F && c != '\\' ? std::string(1, static_cast<char>(c)) : std::string(hex);
    }
    std::fprintf(stderr, "  %s%s\n", shown.c_str(), detail.size() > 2000 ? "..." : "");
  }
  if (before_failure != nullptr) before_failure();
  std::abort();
}

#define FUZZ_CHECK(condition, detail)                                       \
  do {                                                                      \
    if (!(condition)) ::fuzz::fail(__FILE__, __LINE__, #condition, detail); \
  } while (0)

inline std::string text_of(const std::uint8_t* data, std::size_t size) {
  return size == 0 ? std::string() : std::string(reinterpret_cast<const char*>(data), size);
}

// The text before the first `separator` and the text after it; all of it and "" when there is none.
inline std::pair<std::string, std::string> split_once(const std::string& text, char separator) {
  const std::size_t at = text.find(separator);
  if (at == std::string::npos) return {text, std::string()};
  return {text.substr(0, at), text.substr(at + 1)};
}

// Well-formed UTF-8: no stray continuation byte, no overlong form, no surrogate, nothing past U+10FFFF.
inline bool is_utf8(std::string_view text) {
  for (std::size_t at = 0; at < text.size();) {
    const auto lead = static_cast<unsigned char>(text[at]);
    std::size_t length = 0;
    char32_t code_point = 0, minimum = 0;
    if (lead < 0x80) length = 1, code_point = lead;
    else if (lead >= 0xC2 && lead <= 0xDF) length = 2, minimum = 0x80, code_point = lead & 0x1F;
    else if (lead >= 0xE0 && lead <= 0xEF) length = 3, minimum = 0x800, code_point = lead & 0x0F;
    else if (lead >= 0xF0 && lead <= 0xF4) length = 4, minimum = 0x10000, code_point = lead & 0x07;
    else return false;
    if (at + length > text.size()) return false;
    for (std::size_t i = 1; i < length; ++i) {
      const auto next = static_cast<unsigned char>(text[at + i]);
      if ((next & 0xC0) != 0x80) return false;
      code_point = (code_point << 6) | (next & 0x3F);
    }
    if (code_point < minimum || code_point > 0x10FFFF || (code_point >= 0xD800 && code_point <= 0xDFFF)) return false;
    at += length;
  }
  return true;
}

}  // namespace fuzz
