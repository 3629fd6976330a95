// Shared access signature for a device with a symmetric key.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace hubclient {

// "SharedAccessSignature sr={enc(host/devices/id)}&sig={enc(signature)}&se={expiry}", where the
// signature is Base64(HMAC-SHA256(Base64-decoded key, enc(resource) + "\n" + expiry)).
// Nothing when the key is not Base64.
std::optional<std::string> make_sas_token(std::string_view host, std::string_view device_id,
                                          std::string_view key_base64, std::int64_t expiry);

}  // namespace hubclient
