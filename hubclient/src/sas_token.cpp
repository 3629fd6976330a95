/*
 * Signs the encoded resource and the expiry with the decoded device key, then joins resource,
 * signature and expiry into the token text.
 */
#include "sas_token.h"

#include "base64.h"
#include "url_encode.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

namespace hubclient {

std::optional<std::string> make_sas_token(std::string_view host, std::string_view device_id,
                                          std::string_view key_base64, std::int64_t expiry) {
  std::optional<std::string> key = base64_decode(key_base64);
  if (!key) return std::nullopt;
  // This one encoded string is both signed and sent as sr; encoding it differently in either place
  // would make the signature fail.
  std::string resource = url_encode(std::string(host) + "/devices/" + std::string(device_id));
  std::string expiry_text = std::to_string(expiry);
  std::string to_sign = resource + "\n" + expiry_text;

  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int digest_size = 0;
  unsigned char* ok =
      HMAC(EVP_sha256(), key->data(), static_cast<int>(key->size()),
           reinterpret_cast<const unsigned char*>(to_sign.data()), to_sign.size(), digest, &digest_size);
  // Wiped before the result is looked at, so that a failed HMAC leaves no key behind either.
  OPENSSL_cleanse(key->data(), key->size());
  if (ok == nullptr) return std::nullopt;
  std::string signature = base64_encode(std::string_view(reinterpret_cast<const char*>(digest), digest_size));
  OPENSSL_cleanse(digest, sizeof digest);
  // Base64 may contain +, / and =, so the signature is encoded before it joins fields separated by
  // & and =.
  std::string token = "SharedAccessSignature sr=" + resource + "&sig=" + url_encode(signature) + "&se=" + expiry_text;
  OPENSSL_cleanse(signature.data(), signature.size());
  return token;
}

}  // namespace hubclient
