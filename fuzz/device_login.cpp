// A device's login as the hub checks it: client id, user name and password against the registry
// and the hub's host names. The input is ID '\n' USER_NAME '\n' then either '\n' PASSWORD (the
// password as given) or RESOURCE '\n' EXPIRY (a token for that resource and expiry, signed here with
// the device's key, so that the search reaches admitted logins). The registry holds "dev1", enabled,
// and "off1", disabled, with one key; the hub is "hub.test" and "localhost" and its clock stands at
// 2023-11-14. Against a model: a login is admitted exactly when the device is registered and
// enabled, its user name names one of the hub's hosts with that device, its token's resource is that
// host's device exactly, its expiry is still ahead (written as the hub writes numbers) and its signature is the key's HMAC-SHA256 over
// the encoded resource and the expiry (computed here apart from the hub's code).
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "fuzz_support.h"
#include "hubcodec/base64.h"
#include "hubcodec/percent.h"
#include "login.h"

namespace {

constexpr std::int64_t login_now = 1700000000;
const std::string login_key = "aGVsbG8gd29ybGQgdGhpcyBpcyBhIGtleSEhISEhISE=";
const std::vector<std::string> login_hosts = {"hub.test", "localhost"};

// Base64(HMAC-SHA256(decoded key, encoded resource + "\n" + expiry)), with OpenSSL's own Base64.
std::string reference_signature(const std::string& encoded_resource, const std::string& expiry) {
  const std::optional<std::string> key = hubcodec::base64_decode(login_key);
  const std::string message = encoded_resource + "\n" + expiry;
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  HMAC(EVP_sha256(), key->data(), static_cast<int>(key->size()), reinterpret_cast<const unsigned char*>(message.data()),
       message.size(), digest, &length);
  unsigned char text[4 * EVP_MAX_MD_SIZE];
  const int written = EVP_EncodeBlock(text, digest, static_cast<int>(length));
  return std::string(reinterpret_cast<const char*>(text), static_cast<std::size_t>(written));
}

// The expiry as the model reads it: a decimal number within 64 bits, written as the hub writes it
// (no sign, no leading zero), since the hub signs the number again in that form.
std::optional<std::int64_t> model_expiry(const std::string& text) {
  if (text.empty() || text.size() > 19 || text.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
  if (text.size() > 1 && text[0] == '0') return std::nullopt;
  const unsigned long long value = std::stoull(text);
  if (value > static_cast<unsigned long long>(INT64_MAX)) return std::nullopt;
  return static_cast<std::int64_t>(value);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string input = fuzz::text_of(data, size);
  const auto [id, after_id] = fuzz::split_once(input, '\n');
  const auto [user_name, after_user] = fuzz::split_once(after_id, '\n');
  const bool signed_here = !after_user.starts_with("\n");
  std::string password, resource, expiry;
  if (signed_here) {
    std::tie(resource, expiry) = fuzz::split_once(after_user, '\n');
    const std::string encoded = hubcodec::percent_encode(resource);
    password = "SharedAccessSignature sr=" + encoded + "&sig=" +
               hubcodec::percent_encode(reference_signature(encoded, expiry)) + "&se=" + expiry;
  } else {
    password = after_user.substr(1);
  }

  hubsim::Device device;
  device.key = login_key;
  device.enabled = id != "off1";
  const bool registered = id == "dev1" || id == "off1";
  const hubsim::DeviceLogin login =
      hubsim::check_device_login(registered ? &device : nullptr, id, user_name, password, login_hosts, login_now);

  std::optional<std::string> host;
  for (const std::string& name : login_hosts) {
    if (!host && user_name.starts_with(name + "/" + id + "/?")) host = name;
  }
  if (login.admitted) {
    FUZZ_CHECK(registered && device.enabled && host, user_name);
    FUZZ_CHECK(hubsim::check_user_name(user_name, *host, id, nullptr, login_now).empty(), user_name);
    FUZZ_CHECK(login.token_expiry > login_now, password);
    FUZZ_CHECK(login.reason.empty(), login.reason);
  } else {
    FUZZ_CHECK(!login.reason.empty(), password);
  }
  if (!signed_here) return 0;
  // A token signed with the device's key: admitted exactly when everything else holds.
  const std::optional<std::int64_t> until = model_expiry(expiry);
  const bool expected = registered && device.enabled && host &&
                        hubsim::check_user_name(user_name, *host, id, nullptr, login_now).empty() &&
                        resource == *host + "/devices/" + id && until && *until > login_now;
  FUZZ_CHECK(login.admitted == expected, password + " / " + login.reason);
  if (expected) FUZZ_CHECK(login.token_expiry == *until, expiry);
  return 0;
}
