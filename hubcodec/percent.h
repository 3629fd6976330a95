// Percent-encoding (RFC 3986) of resource names, of property lists in topics and of file names:
// the unreserved characters stay, every other byte becomes %XX (upper-case hex).
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace hubcodec {

// Every byte that keep() refuses becomes prefix and two upper-case hex digits; the rest stay.
std::string escape_bytes(std::string_view text, bool (*keep)(unsigned char), std::string_view prefix);

std::string percent_encode(std::string_view text);
// The inverse; nothing when the text holds a malformed escape.
std::optional<std::string> percent_decode(std::string_view text);

}  // namespace hubcodec
