#include "connection_string.h"

#include "hubcodec/base64.h"

#include <course_device_id.h>

#include <openssl/crypto.h>

#include <optional>
#include <string_view>

namespace hubclient {

namespace {

bool printable_ascii(std::string_view text) {
  for (unsigned char c : text) {
    if (c < 0x21 || c > 0x7E) return false;
  }
  return true;
}

// The device id becomes the client id and part of the topic: the hub's rule keeps out MQTT
// wildcards and '/', which would change the topic's meaning.
bool good_device_id(std::string_view id) { return course::is_device_id(id); }

bool good_host(std::string_view host) {
  return host.size() <= 253 && printable_ascii(host) && host.find_first_of("/:@") == std::string_view::npos;
}

// Names of other credentials and settings that this client does not take; naming them helps.
bool unsupported_credential(std::string_view name) {
  for (std::string_view known :
       {"SharedAccessSignature", "x509", "ModuleId", "GatewayHostName", "SharedAccessKeyName"}) {
    if (name == known) return true;
  }
  return false;
}

}  // namespace

std::variant<ConnectionSettings, std::string> parse_connection_string(const char* text) {
  if (text == nullptr) return std::string("no connection string");
  std::string_view rest(text);
  if (rest.empty()) return std::string("empty connection string");

  std::optional<std::string> host, device, key;
  // A refusal names a pair by its position and a name only when it is one of ours: a key pasted
  // without its name reads as a pair whose name is the key.
  for (int position = 1; !rest.empty(); ++position) {
    std::size_t end = rest.find(';');
    std::string_view pair = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    std::string where = "pair " + std::to_string(position);
    if (pair.empty()) return where + " is an empty pair";  // a single trailing ';' never gets here
    std::size_t eq = pair.find('=');
    if (eq == std::string_view::npos) return where + " is a pair without '='";
    std::string_view name = pair.substr(0, eq);
    std::string_view value = pair.substr(eq + 1);
    std::optional<std::string>* slot = nullptr;
    if (name == "HostName") slot = &host;
    else if (name == "DeviceId") slot = &device;
    else if (name == "SharedAccessKey") slot = &key;
    else if (name.empty()) return where + " is a pair without a key";
    else if (unsupported_credential(name)) return where + ": " + std::string(name) + " is not supported";
    else return where + " has an unsupported key (keys: HostName, DeviceId, SharedAccessKey; case-sensitive)";
    if (*slot) return "key " + std::string(name) + " given twice";
    if (value.empty()) return "empty value for " + std::string(name);
    *slot = std::string(value);
  }
  if (!host) return std::string("HostName missing");
  if (!device) return std::string("DeviceId missing");
  if (!key) return std::string("SharedAccessKey missing");
  if (!good_host(*host)) return std::string("HostName is not a host name");
  if (!good_device_id(*device)) return std::string("DeviceId has characters a device id cannot have");
  std::optional<std::string> raw = hubcodec::base64_decode(*key);
  if (!raw) {
    OPENSSL_cleanse(key->data(), key->size());
    return std::string("SharedAccessKey is not Base64");
  }
  OPENSSL_cleanse(raw->data(), raw->size());
  return ConnectionSettings{std::move(*host), std::move(*device), std::move(*key)};
}

}  // namespace hubclient
