// Percent-encoding (RFC 3986) of resource names and of the property list in a telemetry topic.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace hubsim {

// Every byte that keep() refuses becomes prefix and two upper-case hex digits; the rest stay.
std::string escape_bytes(std::string_view text, bool (*keep)(unsigned char), std::string_view prefix);

// Unreserved characters stay, every other byte becomes %XX (upper-case hex).
std::string url_encode(const std::string& text);
// Inverse of url_encode; empty when the text holds a malformed escape.
std::optional<std::string> url_decode(const std::string& text);

}  // namespace hubsim
