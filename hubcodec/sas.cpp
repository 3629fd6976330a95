/*
 * Makes and reads shared access signature tokens. Making one decodes the key, signs the encoded
 * resource and the expiry, and puts both beside the signature in a "name=value" list. Parsing
 * checks only the form and returns the decoded fields; it compares neither the signature nor the
 * expiry with anything.
 */
#include "hubcodec/sas.h"

#include <charconv>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "hubcodec/base64.h"
#include "hubcodec/percent.h"
#include "hubcodec/property_list.h"

namespace hubcodec {

std::optional<std::string> sas_signature(std::string_view key_base64, std::string_view resource, std::int64_t expiry) {
  std::optional<std::string> key = base64_decode(key_base64);
  if (!key) return std::nullopt;
  const std::string to_sign = percent_encode(resource) + "\n" + std::to_string(expiry);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int digest_size = 0;
  const unsigned char* made =
      HMAC(EVP_sha256(), key->data(), static_cast<int>(key->size()),
           reinterpret_cast<const unsigned char*>(to_sign.data()), to_sign.size(), digest, &digest_size);
  // The decoded key is wiped before the result is checked, so it is cleared when HMAC fails as
  // well.
  OPENSSL_cleanse(key->data(), key->size());
  if (made == nullptr) return std::nullopt;
  std::string signature = base64_encode(std::string_view(reinterpret_cast<const char*>(digest), digest_size));
  OPENSSL_cleanse(digest, sizeof digest);
  return signature;
}

std::optional<std::string> make_sas_token(std::string_view host, std::string_view device_id, std::string_view key_base64,
                                          std::int64_t expiry) {
  const std::string resource = std::string(host) + "/devices/" + std::string(device_id);
  std::optional<std::string> signature = sas_signature(key_base64, resource, expiry);
  if (!signature) return std::nullopt;
  // The signature is encoded because Base64 may hold '+', '/' and '='. The resource is encoded
  // here exactly as it was for signing.
  std::string token = "SharedAccessSignature sr=" + percent_encode(resource) + "&sig=" + percent_encode(*signature) +
                      "&se=" + std::to_string(expiry);
  OPENSSL_cleanse(signature->data(), signature->size());
  return token;
}

std::optional<SasToken> parse_sas_token(std::string_view password) {
  constexpr std::string_view prefix = "SharedAccessSignature ";
  if (!password.starts_with(prefix)) return std::nullopt;
  password.remove_prefix(prefix.size());
  std::optional<std::string> sr, sig, se;
  for (const ListPart& field : split_list(password)) {
    if (!field.value) return std::nullopt;
    std::optional<std::string> value = percent_decode(*field.value);
    if (!value) return std::nullopt;
    // Each branch takes its field only while it is still unset, so a second "sr" falls through to
    // the last test and is refused. A "skn" is dropped, though its value must still decode.
    if (field.name == "sr" && !sr) sr = std::move(value);
    else if (field.name == "sig" && !sig) sig = std::move(value);
    else if (field.name == "se" && !se) se = std::move(value);
    else if (field.name != "skn") return std::nullopt;  // unknown or repeated field
  }
  if (!sr || !sig || !se || se->empty()) return std::nullopt;
  SasToken token{*sr, *sig, 0};
  const auto [rest, error] = std::from_chars(se->data(), se->data() + se->size(), token.expiry);
  // The number must fill the whole field: "17a" stops at the 'a' and is refused, as are a value
  // too large for 64 bits and a negative one.
  if (error != std::errc() || rest != se->data() + se->size() || token.expiry < 0) return std::nullopt;
  return token;
}

bool same_secret(std::string_view a, std::string_view b) {
  // The lengths are compared first because CRYPTO_memcmp reads the same number of bytes from both
  // texts.
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace hubcodec
