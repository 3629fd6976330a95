/*
 * Renders captured bytes as printable text, so that failure messages can show differences in
 * blanks, line ends and control bytes.
 */
#include "visible.h"

#include <algorithm>
#include <cstdio>

namespace harness {

std::string visible(const std::string& bytes) {
  std::string shown;
  for (unsigned char c : bytes) {
    switch (c) {
      case '\n': shown += "\\n\n"; break;
      case '\r': shown += "\\r"; break;
      case '\t': shown += "\\t"; break;
      case ' ': shown += '.'; break;
      default:
        // The dot and backslash are escaped because they serve as marks here; bytes from 0x7F up
        // are escaped singly, so a UTF-8 é shows as \xC3\xA9.
        if (c < 0x20 || c >= 0x7f || c == '.' || c == '\\') {
          char code[8];
          std::snprintf(code, sizeof code, "\\x%02X", c);
          shown += code;
        } else {
          shown += static_cast<char>(c);
        }
    }
  }
  return shown;
}

std::string describe_difference(const std::string& expected, const std::string& actual) {
  // Passing both ends stops the comparison at the shorter string: "ab" against "abc" differs at
  // byte 2.
  const auto mismatch = std::mismatch(expected.begin(), expected.end(), actual.begin(), actual.end());
  const auto at = static_cast<size_t>(mismatch.first - expected.begin());
  return "first difference at byte " + std::to_string(at) +
         " (blanks show as '.', '.' as \\x2E)\n"
         "--- expected (" +
         std::to_string(expected.size()) + " bytes)\n" + visible(expected) + "\n--- actual (" +
         std::to_string(actual.size()) + " bytes)\n" + visible(actual) + "\n---";
}

}  // namespace harness
