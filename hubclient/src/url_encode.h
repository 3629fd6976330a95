// Percent-encoding: RFC 3986 unreserved characters stay, every other byte becomes %XX (upper case).
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace hubclient {

std::string url_encode(std::string_view text);

// "k1=v1&k2=v2", each key and value encoded; empty text for no properties.
std::string encode_properties(const std::vector<std::pair<std::string, std::string>>& properties);

}  // namespace hubclient
