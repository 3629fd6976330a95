/*
 * Keeps the policy keys of a state folder and uses them to sign and check shared access tokens.
 * load_or_make_policies creates the keys file if needed, then reads it back through
 * parse_policies, and the resulting list is what check_service_token searches. Signing and
 * checking both go through hmac_signature, so the two sides agree on the signed text. A check
 * settles only which policy signed the token; policy_may and policy_accepted_from then answer,
 * from that policy's name, what it may do and from where. Nothing is held in memory between calls:
 * the shared state is the file.
 */
#include "service_auth.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstring>

#include <nlohmann/json.hpp>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include "hubcodec/base64.h"
#include "hubcodec/percent.h"
#include "hubcodec/sas.h"
#include "json_input.h"
#include "state_files.h"

namespace hubsim::service_api {

namespace {

using nlohmann::ordered_json;

constexpr std::size_t policy_key_bytes = 32;
constexpr std::size_t max_policies_file = 64 * 1024;

// Measures the decoded bytes, not the text: 32 bytes take 44 Base64 characters. Text that does not
// decode is no key either.
bool is_policy_key(const std::string& key) {
  const std::optional<std::string> bytes = hubcodec::base64_decode(key);
  return bytes && bytes->size() == policy_key_bytes;
}

std::optional<std::string> random_key() {
  unsigned char bytes[policy_key_bytes];
  if (RAND_bytes(bytes, sizeof bytes) != 1) return std::nullopt;
  std::string key = hubcodec::base64_encode(std::string_view(reinterpret_cast<const char*>(bytes), sizeof bytes));
  // The raw key would otherwise stay on the stack after the return; only the Base64 copy leaves
  // this function.
  OPENSSL_cleanse(bytes, sizeof bytes);
  return key;
}

// "state/a.json" gives "state"; a bare "a.json" gives ".", so that open() gets a folder to work
// on.
std::string folder_of(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string(".") : path.substr(0, slash);
}

// The file is made under a name of this caller's own (random: two threads of one process make it
// apart too), durably, then linked to its real name, which fails when another caller was first: the
// file is written once and never half.
std::string make_policies_file(const std::string& path) {
  ordered_json policies = ordered_json::array();
  for (std::string_view name : policy_names) {
    std::optional<std::string> primary = random_key(), secondary = random_key();
    // Checked before anything is written, so a failing random source leaves no file behind.
    if (!primary || !secondary) return "no random bytes for the policies' keys";
    policies.push_back({{"keyName", name}, {"primaryKey", *primary}, {"secondaryKey", *secondary}});
  }
  const std::string text = ordered_json{{"policies", policies}}.dump(2) + "\n";
  unsigned char tag[8];
  if (RAND_bytes(tag, sizeof tag) != 1) return "no random bytes for the policies' file name";
  std::string own = path + ".made-";
  // Two hex digits a byte, high half first: 0xA7 adds "a7", and the 8 bytes add 16 characters.
  for (const unsigned char byte : tag) own += "0123456789abcdef"[byte >> 4], own += "0123456789abcdef"[byte & 15];
  std::string error;
  if (!write_file_durably(own, text, error)) return error;
  const bool linked = link(own.c_str(), path.c_str()) == 0;
  // Saved at once, because the unlink below may change errno. It means something only when link
  // failed.
  const int link_error = errno;
  // Removes just the temporary name. After a successful link the contents live on under the real
  // name; after a failed one they go away.
  unlink(own.c_str());
  // EEXIST counts as success: another caller's file is in place and this caller's keys are
  // dropped. That is why load_or_make_policies reads the file back rather than using keys made
  // here.
  if (!linked && link_error != EEXIST) return path + ": " + std::strerror(link_error);
  // Flushing the file does not flush its folder entry. Without the fsync of the folder, a crash
  // could lose the new name, and with it keys already given out.
  const int folder = open(folder_of(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (folder < 0) return folder_of(path) + ": " + std::strerror(errno);
  const bool synced = fsync(folder) == 0;
  close(folder);
  if (!synced) return folder_of(path) + ": not flushed to the disk";
  return "";
}

bool same_host(std::string_view a, std::string_view b) {
  // The sizes are compared first because std::equal takes its length from a alone and would read
  // past a shorter b. The casts keep tolower from getting a negative char, which is undefined.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// sr names this hub: its host alone or with a path after it.
bool names_hub(std::string_view resource, std::string_view host) {
  // Cuts only where a '/' stands right after the host's length. With host "hub.local" (9
  // characters), "hub.local/devices/a" is cut to "hub.local" and matches, while "hub.local.net"
  // stays whole and fails on its size.
  if (resource.size() > host.size() && resource[host.size()] == '/') resource = resource.substr(0, host.size());
  return same_host(resource, host);
}

TokenCheck refused(TokenRefusal refusal, std::string reason) { return TokenCheck{refusal, "", std::move(reason)}; }

}  // namespace

// ---- Rights and policies ----

unsigned policy_rights(std::string_view policy) {
  if (policy == "iothubowner") return registry_read | registry_write | service_connect | device_connect;
  if (policy == "service") return service_connect;
  if (policy == "registryRead") return registry_read;
  if (policy == "registryReadWrite") return registry_read | registry_write;
  // No rights also marks an unknown name: policy_accepted_from relies on each known policy having
  // at least one bit.
  return 0;
}

// A route passes when the policy holds any one of the bits tested. For query_devices the mask is 1
// | 4 = 5: "service" (4) and "registryRead" (1) both pass. For write_devices the mask is 2, so
// "registryRead" gives 1 & 2 = 0 and is refused.
bool policy_may(std::string_view policy, Operation operation) {
  const unsigned rights = policy_rights(policy);
  switch (operation) {
    case Operation::read_devices: return (rights & registry_read) != 0;
    case Operation::write_devices: return (rights & registry_write) != 0;
    case Operation::read_twins:
    case Operation::query_devices:
    case Operation::service_statistics: return (rights & (registry_read | service_connect)) != 0;
    case Operation::write_twins:
    case Operation::invoke_method:
    case Operation::cloud_to_device: return (rights & service_connect) != 0;
  }
  // Reached only by a value outside the enumerators, which is refused.
  return false;
}

bool policy_accepted_from(std::string_view policy, bool from_loopback) {
  // Comes first so that an unknown name is refused from loopback as well.
  if (policy_rights(policy) == 0) return false;
  return from_loopback || policy == "service" || policy == "registryRead";
}

// ---- The policies file ----

PoliciesRead parse_policies(std::string_view text) {
  PoliciesRead read;
  const JsonInput input = parse_json(text, JsonRules{max_policies_file, 3, false});
  if (!input.value) {
    read.error = "not a policies file: " + input.problem;
    return read;
  }
  const ordered_json& top = *input.value;
  // Anything but an object with exactly one member ends up as top.end(), so the next test handles
  // a wrong shape and a missing "policies" alike.
  const auto list = top.is_object() && top.size() == 1 ? top.find("policies") : top.end();
  if (list == top.end() || !list->is_array() || list->size() != std::size(policy_names)) {
    read.error = "a policies file holds {\"policies\": [...]} with the four policies";
    return read;
  }
  // Entries are matched by position, so the same four policies in another order are an error.
  for (std::size_t i = 0; i < std::size(policy_names); ++i) {
    const ordered_json& entry = (*list)[i];
    // The order of the tests matters: each contains() precedes its lookup, since operator[] on a
    // const object must not be given a missing key. Three members, all three found by name, leave
    // no room for an extra one.
    const bool well_formed = entry.is_object() && entry.size() == 3 && entry.contains("keyName") &&
                             entry["keyName"] == policy_names[i] && entry.contains("primaryKey") &&
                             entry["primaryKey"].is_string() && is_policy_key(entry["primaryKey"]) &&
                             entry.contains("secondaryKey") && entry["secondaryKey"].is_string() &&
                             is_policy_key(entry["secondaryKey"]);
    if (!well_formed) {
      read.error = "policy " + std::string(policy_names[i]) + " missing or malformed";
      // Drops the entries already taken, so an error never comes with part of the list.
      read.policies.clear();
      return read;
    }
    read.policies.push_back({std::string(policy_names[i]), entry["primaryKey"], entry["secondaryKey"]});
  }
  return read;
}

PoliciesRead load_or_make_policies(const std::string& state_dir) {
  const std::string path = state_dir + "/" + std::string(policies_file_name);
  FileRead file = read_state_file(path, max_policies_file);
  // Only a missing file is made. One that exists but cannot be read or parsed falls through to the
  // errors below and keeps its keys.
  if (!file.exists) {
    if (std::string error = make_policies_file(path); !error.empty()) return PoliciesRead{{}, error};
    file = read_state_file(path, max_policies_file);
  }
  if (!file.text) return PoliciesRead{{}, path + ": " + (file.error.empty() ? "cannot be read" : file.error)};
  struct stat status {};
  // The mask 077 covers every group and other bit: 0600 & 077 is 0 and passes, 0640 & 077 is 040
  // and is refused. A failing stat is refused too.
  if (stat(path.c_str(), &status) != 0 || (status.st_mode & 077) != 0) {
    return PoliciesRead{{}, path + ": holds keys, so it must be readable by its owner only (mode 0600)"};
  }
  PoliciesRead read = parse_policies(*file.text);
  if (!read.error.empty()) read.error = path + ": " + read.error;
  return read;
}

// ---- Connection string and tokens ----

std::optional<ServiceConnectionString> parse_service_connection_string(std::string_view text) {
  std::optional<std::string> host, policy, key;
  while (!text.empty()) {
    // Without a further ';' find gives npos, and min turns that into the end of the text. The same
    // clamp two lines down lets the last part empty the text and end the loop.
    const std::size_t end = std::min(text.find(';'), text.size());
    const std::string_view part = text.substr(0, end);
    text.remove_prefix(std::min(end + 1, text.size()));
    // Splits at the first '=' only, so the '=' padding at the end of a Base64 key stays in the
    // value.
    const std::size_t equals = part.find('=');
    if (equals == std::string_view::npos || equals + 1 == part.size()) return std::nullopt;
    const std::string_view name = part.substr(0, equals);
    std::optional<std::string>* field = name == "HostName"              ? &host
                                        : name == "SharedAccessKeyName" ? &policy
                                        : name == "SharedAccessKey"     ? &key
                                                                        : nullptr;
    if (field == nullptr || field->has_value()) return std::nullopt;  // unknown or repeated
    *field = std::string(part.substr(equals + 1));
  }
  if (!host || !policy || !key || !hubcodec::base64_decode(*key)) return std::nullopt;
  return ServiceConnectionString{*host, *policy, *key};
}

std::optional<std::string> hmac_signature(std::string_view key_base64, std::string_view message) {
  std::optional<std::string> key = hubcodec::base64_decode(key_base64);
  if (!key) return std::nullopt;
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int digest_size = 0;
  const unsigned char* made = HMAC(EVP_sha256(), key->data(), static_cast<int>(key->size()),
                                   reinterpret_cast<const unsigned char*>(message.data()), message.size(), digest,
                                   &digest_size);
  // Done before the result is looked at, so the decoded key is wiped whether or not HMAC
  // succeeded.
  OPENSSL_cleanse(key->data(), key->size());
  if (made == nullptr) return std::nullopt;
  std::string signature = hubcodec::base64_encode(std::string_view(reinterpret_cast<const char*>(digest), digest_size));
  OPENSSL_cleanse(digest, sizeof digest);
  return signature;
}

std::optional<std::string> make_service_token(std::string_view host, std::string_view policy, std::string_view key,
                                              std::int64_t expiry) {
  // The encoded form is both signed and sent, because the check signs sr as it arrives, before
  // decoding.
  const std::string resource = hubcodec::percent_encode(host);
  const std::string expiry_text = std::to_string(expiry);
  std::optional<std::string> signature = hmac_signature(key, resource + "\n" + expiry_text);
  if (!signature) return std::nullopt;
  std::string token = "SharedAccessSignature sr=" + resource + "&sig=" + hubcodec::percent_encode(*signature) +
                      "&se=" + expiry_text + "&skn=" + hubcodec::percent_encode(policy);
  OPENSSL_cleanse(signature->data(), signature->size());
  return token;
}

TokenCheck check_service_token(std::string_view authorization, std::string_view hub_host,
                               const std::vector<PolicyKeys>& policies, std::int64_t now) {
  // Comes before any parsing, which bounds the work a single header can cause.
  if (authorization.size() > max_authorization_length) return refused(TokenRefusal::malformed, "token too long");
  constexpr std::string_view prefix = "SharedAccessSignature ";
  if (!authorization.starts_with(prefix)) return refused(TokenRefusal::malformed, "not a shared access signature");
  std::string_view fields = authorization.substr(prefix.size());

  // Each field as the token carries it; sr is signed so.
  std::optional<std::string_view> sr, sig, se, skn;
  while (!fields.empty()) {
    const std::size_t end = std::min(fields.find('&'), fields.size());
    const std::string_view part = fields.substr(0, end);
    fields.remove_prefix(std::min(end + 1, fields.size()));
    const std::size_t equals = part.find('=');
    if (equals == std::string_view::npos) return refused(TokenRefusal::malformed, "a token field without '='");
    const std::string_view name = part.substr(0, equals);
    std::optional<std::string_view>* field = name == "sr"    ? &sr
                                             : name == "sig" ? &sig
                                             : name == "se"  ? &se
                                             : name == "skn" ? &skn
                                                             : nullptr;
    if (field == nullptr) return refused(TokenRefusal::malformed, "unknown token field");
    if (field->has_value()) return refused(TokenRefusal::malformed, "a token field given twice");
    *field = part.substr(equals + 1);
  }
  if (!sr || !sig || !se) return refused(TokenRefusal::malformed, "sr, sig and se are required");
  std::int64_t expiry = 0;
  const auto [rest, error] = std::from_chars(se->data(), se->data() + se->size(), expiry);
  // from_chars stops at the first character it cannot use, so "100x" parses as 100 and is caught
  // by rest not being the end. A number too large for 64 bits sets error, and a minus sign parses,
  // hence the test for below zero.
  if (se->empty() || error != std::errc() || rest != se->data() + se->size() || expiry < 0) {
    return refused(TokenRefusal::malformed, "se is not a time");
  }
  const std::optional<std::string> resource = hubcodec::percent_decode(*sr);
  const std::optional<std::string> signature = hubcodec::percent_decode(*sig);
  if (!resource || !signature) return refused(TokenRefusal::malformed, "a malformed escape in the token");
  if (!skn) return refused(TokenRefusal::unknown_policy, "the token names no policy (skn)");
  const std::optional<std::string> policy = hubcodec::percent_decode(*skn);
  const auto keys = policy ? std::find_if(policies.begin(), policies.end(),
                                          [&](const PolicyKeys& keys) { return keys.name == *policy; })
                           : policies.end();
  // An skn with a broken escape lands here too, as an unknown policy rather than a malformed
  // token.
  if (keys == policies.end()) return refused(TokenRefusal::unknown_policy, "unknown policy");

  // Uses the raw field texts, not the decoded host or the parsed number: an se of "0100" is signed
  // with its leading zero.
  const std::string message = std::string(*sr) + "\n" + std::string(*se);
  bool signed_by_key = false;
  // Both keys are tried even when the first one matches. A key that gives no signature simply
  // counts as no match.
  for (const std::string* key : {&keys->primary_key, &keys->secondary_key}) {
    std::optional<std::string> expected = hmac_signature(*key, message);
    if (expected && hubcodec::same_secret(*expected, *signature)) signed_by_key = true;
    if (expected) OPENSSL_cleanse(expected->data(), expected->size());
  }
  // The signature is judged before hub and expiry, so those two refusals are given only for a
  // token that one of the policy's keys really signed.
  if (!signed_by_key) return refused(TokenRefusal::wrong_signature, "the signature does not match the policy's keys");
  if (!names_hub(*resource, hub_host)) return refused(TokenRefusal::other_hub, "the token is for another hub");
  // A token is already expired in the second it names: se=1000 is refused at now=1000 and accepted
  // at 999.
  if (expiry <= now) return refused(TokenRefusal::expired, "the token has expired");
  return TokenCheck{TokenRefusal::none, keys->name, ""};
}

}  // namespace hubsim::service_api
