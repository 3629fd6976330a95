// Percent-encoding (RFC 3986) of resource names and of the property list in a telemetry topic.
#pragma once

#include <optional>
#include <string>

namespace hubsim {

// Unreserved characters stay, every other byte becomes %XX (upper-case hex).
std::string url_encode(const std::string& text);
// Inverse of url_encode; empty when the text holds a malformed escape.
std::optional<std::string> url_decode(const std::string& text);

}  // namespace hubsim
