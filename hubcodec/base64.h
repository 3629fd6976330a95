// Base64 (standard alphabet, padded), as device keys and signatures are written; through OpenSSL.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace hubcodec {

std::string base64_encode(std::string_view bytes);

// Strict: only the standard alphabet, length a multiple of 4, '=' only as final padding. Nothing
// when the text is not Base64.
std::optional<std::string> base64_decode(std::string_view text);

}  // namespace hubcodec
