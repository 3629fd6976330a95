/*
 * Takes apart the token a device sends as its password and computes the signature that belongs to
 * a key, resource and expiry. parse_token yields the decoded fields, sign makes the Base64
 * signature from the resource and expiry, and same_secret compares two such texts. The functions
 * share no state, and none looks at the clock or compares the token's signature by itself: both
 * checks are up to the caller.
 */
#include "sas.h"

#include "url.h"

#include <charconv>
#include <vector>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

namespace hubsim {

namespace {

// Strict Base64 (with padding); empty when the text is not Base64.
std::optional<std::string> base64_decode(const std::string& text) {
  if (text.empty() || text.size() % 4 != 0) return std::nullopt;
  std::vector<unsigned char> out(text.size() / 4 * 3);
  const int length =
      EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  if (length < 0) return std::nullopt;
  // EVP_DecodeBlock keeps the zero bytes that padding stands for.
  std::size_t size = static_cast<std::size_t>(length);
  // For example, 44 characters ending in one "=" decode to 33 bytes, of which 32 are data.
  if (text.ends_with("==")) size -= 2;
  else if (text.ends_with("=")) size -= 1;
  return std::string(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(size));
}

std::string base64_encode(const unsigned char* data, std::size_t size) {
  // EVP_EncodeBlock also writes a terminating NUL, hence the extra byte: 32 bytes of data need 45
  // here, and the resize below leaves 44.
  std::string out(4 * ((size + 2) / 3) + 1, '\0');
  const int length = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data, static_cast<int>(size));
  out.resize(static_cast<std::size_t>(length));
  return out;
}

}  // namespace

std::optional<SasToken> parse_token(const std::string& password) {
  static const std::string prefix = "SharedAccessSignature ";
  if (!password.starts_with(prefix)) return std::nullopt;
  std::optional<std::string> sr, sig, se;
  std::size_t start = prefix.size();
  // With "<=", a trailing '&' gives one more, empty field, which is refused for having no '='.
  // After the last field start is size + 1 and the loop ends.
  while (start <= password.size()) {
    std::size_t end = password.find('&', start);
    if (end == std::string::npos) end = password.size();
    const std::string field = password.substr(start, end - start);
    const std::size_t equals = field.find('=');
    if (equals == std::string::npos) return std::nullopt;
    const std::string key = field.substr(0, equals);
    // Decoded only after the split, so an escaped '&' or '=' inside a value cannot be taken for a
    // separator.
    std::optional<std::string> value = url_decode(field.substr(equals + 1));
    if (!value) return std::nullopt;
    if (key == "sr" && !sr) sr = value;
    else if (key == "sig" && !sig) sig = value;
    else if (key == "se" && !se) se = value;
    else if (key != "skn") return std::nullopt;  // unknown or repeated field
    start = end + 1;
  }
  if (!sr || !sig || !se || se->empty()) return std::nullopt;
  SasToken token{*sr, *sig, 0};
  // from_chars stops at the first character that is no digit, so "123x" is caught by comparing
  // rest with the end; a number too large for 64 bits sets error.
  const auto [rest, error] = std::from_chars(se->data(), se->data() + se->size(), token.expiry);
  if (error != std::errc() || rest != se->data() + se->size() || token.expiry < 0) return std::nullopt;
  return token;
}

std::optional<std::string> sign(const std::string& base64_key, const std::string& resource, std::int64_t expiry) {
  const std::optional<std::string> key = base64_decode(base64_key);
  if (!key) return std::nullopt;
  // The resource is escaped anew from its decoded form, so a signature matches only if the client
  // signed the same escaping that url_encode produces.
  const std::string message = url_encode(resource) + "\n" + std::to_string(expiry);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int digest_size = 0;
  if (HMAC(EVP_sha256(), key->data(), static_cast<int>(key->size()),
           reinterpret_cast<const unsigned char*>(message.data()), message.size(), digest, &digest_size) == nullptr) {
    return std::nullopt;
  }
  std::string signature = base64_encode(digest, digest_size);
  OPENSSL_cleanse(digest, sizeof digest);
  return signature;
}

// CRYPTO_memcmp reads the same number of bytes from both, so the sizes must be equal first;
// unequal sizes return at once.
bool same_secret(const std::string& a, const std::string& b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace hubsim
