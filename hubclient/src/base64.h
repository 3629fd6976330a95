// Base64 (standard alphabet, padded) through OpenSSL.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace hubclient {

std::string base64_encode(std::string_view bytes);

// Strict: only the standard alphabet, length a multiple of 4, '=' only as final padding.
std::optional<std::string> base64_decode(std::string_view text);

}  // namespace hubclient
