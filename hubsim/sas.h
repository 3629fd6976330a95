// Shared access signatures of devices: the token format and its check.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace hubsim {

struct SasToken {
  std::string resource;   // decoded sr
  std::string signature;  // decoded sig (Base64 text)
  std::int64_t expiry = 0;
};

// Parses "SharedAccessSignature sr=...&sig=...&se=..." (fields in any order); empty when malformed.
std::optional<SasToken> parse_token(const std::string& password);

// Base64(HMAC-SHA256(decoded key, url_encode(resource) + "\n" + expiry)); empty when the key is not Base64.
std::optional<std::string> sign(const std::string& base64_key, const std::string& resource, std::int64_t expiry);

// Comparison whose duration does not depend on where the texts differ.
bool same_secret(const std::string& a, const std::string& b);

}  // namespace hubsim
