// Shared access signatures of devices with a symmetric key: made by the device client, checked by
// the hub. hubsim/sas-token.sh makes them with the openssl command instead, so that a fault shared
// by both sides cannot pass every test.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace hubcodec {

// Base64(HMAC-SHA256(Base64-decoded key, percent_encode(resource) + "\n" + expiry)); nothing when
// the key is not Base64.
std::optional<std::string> sas_signature(std::string_view key_base64, std::string_view resource, std::int64_t expiry);

// "SharedAccessSignature sr={enc(host/devices/id)}&sig={enc(signature)}&se={expiry}"; nothing
// when the key is not Base64.
std::optional<std::string> make_sas_token(std::string_view host, std::string_view device_id, std::string_view key_base64,
                                          std::int64_t expiry);

struct SasToken {
  std::string resource;   // decoded sr
  std::string signature;  // decoded sig (Base64 text)
  std::int64_t expiry = 0;
};

// Parses "SharedAccessSignature sr=...&sig=...&se=..." (fields in any order, skn allowed); nothing
// when it is malformed, a field is repeated or unknown.
std::optional<SasToken> parse_sas_token(std::string_view password);

// Comparison whose duration does not depend on where the texts differ.
bool same_secret(std::string_view a, std::string_view b);

}  // namespace hubcodec
