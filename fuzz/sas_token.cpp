// The password a device logs in with: a shared access signature. The input is the password. A
// token that parses is signed again with a device key, as the hub checks it; its fields, written
// out again, parse to the same token.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "fuzz_support.h"
#include "hubcodec/percent.h"
#include "hubcodec/sas.h"

namespace {

// A device key of the hub's registry (32 bytes, Base64).
const std::string device_key = "aGVsbG8gd29ybGQgdGhpcyBpcyBhIGtleSEhISEhISE=";

// HMAC-SHA256 in Base64: 44 characters, the last one padding.
void check_signature(const std::optional<std::string>& signature) {
  if (!signature) return;
  FUZZ_CHECK(signature->size() == 44 && signature->back() == '=', *signature);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string password = fuzz::text_of(data, size);
  const std::optional<hubcodec::SasToken> token = hubcodec::parse_sas_token(password);
  if (!token) return 0;
  FUZZ_CHECK(token->expiry >= 0, password);

  const std::optional<std::string> expected = hubcodec::sas_signature(device_key, token->resource, token->expiry);
  FUZZ_CHECK(expected.has_value(), password);
  check_signature(expected);
  FUZZ_CHECK(hubcodec::same_secret(*expected, *expected), *expected);
  FUZZ_CHECK(hubcodec::same_secret(*expected, token->signature) == (*expected == token->signature), password);
  // The signature taken as a key: any text the hub is given as Base64 is decoded or refused.
  check_signature(hubcodec::sas_signature(token->signature, token->resource, token->expiry));

  const std::string again = "SharedAccessSignature sr=" + hubcodec::percent_encode(token->resource) +
                            "&sig=" + hubcodec::percent_encode(token->signature) + "&se=" + std::to_string(token->expiry);
  const std::optional<hubcodec::SasToken> reparsed = hubcodec::parse_sas_token(again);
  FUZZ_CHECK(reparsed && reparsed->resource == token->resource && reparsed->signature == token->signature &&
                 reparsed->expiry == token->expiry,
             again);
  return 0;
}
