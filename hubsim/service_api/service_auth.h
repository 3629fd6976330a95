// Who may use the service API: the hub's shared access policies, their keys (made once per state
// folder), the service connection string, and the check of a request's token as the cloud hub
// makes it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace hubsim::service_api {

// ---- Rights and policies ----

// The cloud hub's permissions, as bits.
enum Right : unsigned {
  registry_read = 1,
  registry_write = 2,
  service_connect = 4,  // twins, methods, cloud-to-device
  device_connect = 8,
};

// What a route does, for the right it needs.
enum class Operation {
  read_devices,      // GET /devices/{id}, the list, GET /statistics/devices
  write_devices,     // PUT and DELETE /devices/{id}, POST /devices
  read_twins,        // GET /twins/{id}
  write_twins,       // PATCH and PUT /twins/{id}
  invoke_method,     // POST /twins/{id}/methods
  query_devices,     // POST /devices/query
  service_statistics,  // GET /statistics/service
  cloud_to_device,
};

struct PolicyKeys {
  std::string name;
  std::string primary_key;    // Base64 of 32 random bytes
  std::string secondary_key;  // likewise; a token signed with either is taken
};

// The four policies every hub has, and their rights; an unknown name has none.
inline constexpr std::string_view policy_names[] = {"iothubowner", "service", "registryRead", "registryReadWrite"};
unsigned policy_rights(std::string_view policy);

// Whether a policy's rights let it do what the route does. A query reads the registry's twins: a
// registry reader or a service may run one.
bool policy_may(std::string_view policy, Operation operation);

// The teacher's own keys (iothubowner, registryReadWrite) are taken only from this machine; from
// the room, a key that may be handed out: service and registryRead.
bool policy_accepted_from(std::string_view policy, bool from_loopback);

// ---- The policies file of a state folder ----

inline constexpr std::string_view policies_file_name = "service-policies.json";

struct PoliciesRead {
  std::vector<PolicyKeys> policies;  // the four, in policy_names' order, when `error` is empty
  std::string error;
};

// The state folder's policies, made on the first call (keys from a random source, the file written
// once, mode 0600: a second caller at the same time takes the first one's file) and read back on
// every later one. A file that is not exactly the four policies with Base64 keys of 32 bytes is an
// error, never overwritten.
PoliciesRead load_or_make_policies(const std::string& state_dir);

// Parses a policies file's text (as load_or_make_policies reads it).
PoliciesRead parse_policies(std::string_view text);

// ---- Connection string and tokens ----

struct ServiceConnectionString {
  std::string host;
  std::string policy;
  std::string key;
};

// "HostName=H;SharedAccessKeyName=P;SharedAccessKey=K": `;`-separated, names case-sensitive, each
// of the three once and not empty, the key Base64, no other names. Nothing otherwise.
std::optional<ServiceConnectionString> parse_service_connection_string(std::string_view text);

// An Authorization header longer than this is refused unread.
constexpr std::size_t max_authorization_length = 4096;

enum class TokenRefusal { none, malformed, unknown_policy, wrong_signature, expired, other_hub };

struct TokenCheck {
  TokenRefusal refusal = TokenRefusal::malformed;  // none: accepted
  std::string policy;                              // whose key signed it, when accepted
  std::string reason;                              // why not, for the 401 answer and the log
};

// Checks "SharedAccessSignature sr=...&sig=...&se=...&skn=P" (fields in any order, each once):
// the signature is Base64(HMAC-SHA256(Base64-decoded key of P, sr as the token carries it + "\n" +
// se)), with P's primary or secondary key; it must not have expired at `now` (seconds since 1970);
// sr, URL-decoded, must be `hub_host` (in any case), optionally followed by a path.
TokenCheck check_service_token(std::string_view authorization, std::string_view hub_host,
                               const std::vector<PolicyKeys>& policies, std::int64_t now);

// The token a client of the service API sends (sr the host URL-encoded, se `expiry`); nothing when
// the key is not Base64. For this system's own clients and tests.
std::optional<std::string> make_service_token(std::string_view host, std::string_view policy, std::string_view key,
                                              std::int64_t expiry);

// Base64(HMAC-SHA256(Base64-decoded key, message)); nothing when the key is not Base64.
std::optional<std::string> hmac_signature(std::string_view key_base64, std::string_view message);

}  // namespace hubsim::service_api
