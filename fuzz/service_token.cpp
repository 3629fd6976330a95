// What a service program sends to be let in: the Authorization header of a request, and the
// service connection string it was made from. The input is both at once. A token the check takes
// names a policy of the hub, and is refused for any other hub and under other keys; a connection
// string that parses makes a token that its own policy's keys let in.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "hubcodec/base64.h"
#include "service_auth.h"

namespace {

namespace service_token_api = hubsim::service_api;

// The hub's policies, with fixed keys (those of the seeds' tokens).
const std::vector<service_token_api::PolicyKeys> service_token_policies = {
    {"iothubowner", "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=", "ICEiIyQlJicoKSorLC0uLzAxMjM0NTY3ODk6Ozw9Pj8="},
    {"service", "ICEiIyQlJicoKSorLC0uLzAxMjM0NTY3ODk6Ozw9Pj8=", "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8="},
    {"registryRead", "QUJDREVGR0hJSktMTU5PUFFSU1RVVldYWVphYmNkZWY=", "QUJDREVGR0hJSktMTU5PUFFSU1RVVldYWVphYmNkZWc="},
    {"registryReadWrite", "MDEyMzQ1Njc4OTAxMjM0NTY3ODkwMTIzNDU2Nzg5MDE=",
     "MDEyMzQ1Njc4OTAxMjM0NTY3ODkwMTIzNDU2Nzg5MDI="}};

// The same policies under keys that signed nothing.
std::vector<service_token_api::PolicyKeys> service_token_other_keys() {
  std::vector<service_token_api::PolicyKeys> others = service_token_policies;
  for (service_token_api::PolicyKeys& keys : others) {
    keys.primary_key = "ZmZmZmZmZmZmZmZmZmZmZmZmZmZmZmZmZmZmZmZmZmY=";
    keys.secondary_key = keys.primary_key;
  }
  return others;
}

constexpr std::int64_t service_token_now = 1799999000;

void check_token(const std::string& authorization) {
  const service_token_api::TokenCheck check =
      service_token_api::check_service_token(authorization, "hub.local", service_token_policies, service_token_now);
  if (check.refusal != service_token_api::TokenRefusal::none) {
    FUZZ_CHECK(!check.reason.empty() && check.policy.empty(), authorization);
    return;
  }
  FUZZ_CHECK(check.reason.empty() && service_token_api::policy_rights(check.policy) != 0, authorization);
  FUZZ_CHECK(authorization.size() <= service_token_api::max_authorization_length, authorization);
  FUZZ_CHECK(service_token_api::check_service_token(authorization, "other.example", service_token_policies,
                                                    service_token_now)
                     .refusal == service_token_api::TokenRefusal::other_hub,
             authorization);
  FUZZ_CHECK(service_token_api::check_service_token(authorization, "hub.local", service_token_other_keys(),
                                                    service_token_now)
                     .refusal == service_token_api::TokenRefusal::wrong_signature,
             authorization);
}

void check_connection_string(const std::string& text) {
  const std::optional<service_token_api::ServiceConnectionString> parsed =
      service_token_api::parse_service_connection_string(text);
  if (!parsed) return;
  FUZZ_CHECK(!parsed->host.empty() && !parsed->policy.empty() && hubcodec::base64_decode(parsed->key), text);
  const std::optional<std::string> token =
      service_token_api::make_service_token(parsed->host, parsed->policy, parsed->key, service_token_now + 60);
  FUZZ_CHECK(token.has_value(), text);
  if (token->size() > service_token_api::max_authorization_length) return;
  const std::vector<service_token_api::PolicyKeys> own = {{parsed->policy, parsed->key, parsed->key}};
  const service_token_api::TokenCheck check =
      service_token_api::check_service_token(*token, parsed->host, own, service_token_now);
  FUZZ_CHECK(check.refusal == service_token_api::TokenRefusal::none && check.policy == parsed->policy, *token);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text = fuzz::text_of(data, size);
  check_token(text);
  check_connection_string(text);
  return 0;
}
