/*
 * Decides whether a device may log in, from its registry entry, user name and password.
 * check_device_login() runs the checks in a fixed order and stops at the first that fails: the
 * entry, the user name through check_user_name() and is_api_version(), then the token's resource,
 * expiry and signature. The host picked from the user name is used again for the token's resource,
 * which ties the two together. The current time is passed in and serves both the version's date
 * and the token's expiry.
 */
#include "login.h"

#include <cstdio>
#include <optional>
#include <string_view>

#include "hubcodec/percent.h"
#include "hubcodec/property_list.h"
#include "hubcodec/sas.h"

namespace hubsim {

namespace {

// The service's first API version: no device SDK sends an older one.
constexpr std::string_view first_api_version = "2016-02-03";

bool is_leap(int year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

// For the log line: the version as sent, with anything but printable ASCII shown as \xHH.
std::string printable(std::string_view text) {
  return hubcodec::escape_bytes(
      text, [](unsigned char c) { return c >= 0x20 && c < 0x7F && c != '\\'; }, "\\x");
}

}  // namespace

bool is_api_version(const std::string& version, std::time_t now) {
  std::string_view date(version);
  if (date.ends_with("-preview")) date.remove_suffix(8);
  // The length is settled before any index is used, and the digits before std::stoi, which would
  // throw on other text.
  if (date.size() != 10 || date[4] != '-' || date[7] != '-') return false;
  for (std::size_t i : {0, 1, 2, 3, 5, 6, 8, 9}) {
    if (date[i] < '0' || date[i] > '9') return false;
  }
  const int year = std::stoi(std::string(date.substr(0, 4)));
  const int month = std::stoi(std::string(date.substr(5, 2)));
  const int day = std::stoi(std::string(date.substr(8, 2)));
  static const int month_days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month < 1 || month > 12 || day < 1) return false;
  // 2024-02-29 passes because 28 + 1 days are allowed, while 2023-02-29 is refused.
  if (day > month_days[month - 1] + (month == 2 && is_leap(year) ? 1 : 0)) return false;
  std::tm today{};
  gmtime_r(&now, &today);
  char latest[32];
  std::snprintf(latest, sizeof latest, "%04d-%02d-%02d", today.tm_year + 1900, today.tm_mon + 1, today.tm_mday);
  // Dates of this form compare as texts.
  return date >= first_api_version && date <= std::string_view(latest);
}

std::string check_user_name(const std::string& user_name, const std::string& host, const std::string& device_id,
                            std::string* version_seen_out, std::time_t now) {
  // For host "hub" and device "dev1" the user name has to start with "hub/dev1/?", compared
  // exactly, letter case included.
  const std::string prefix = host + "/" + device_id + "/?";
  if (!user_name.starts_with(prefix)) return "user name is not for this host and device";
  std::string_view query(user_name);
  query.remove_prefix(prefix.size());
  bool version_seen = false;
  std::string version;
  for (const hubcodec::ListPart& parameter : hubcodec::split_list(query)) {
    // "name=value" with a non-empty name; the value may be empty.
    if (parameter.name.empty() || !parameter.value) return "user name has a malformed query parameter";
    if (parameter.name == "api-version") {
      if (version_seen) return "user name names the api-version twice";
      version_seen = true;
      version = *parameter.value;
      // Handed out before the version is judged, so a refused login still reports the version it
      // named.
      if (version_seen_out != nullptr) *version_seen_out = version;
    }
  }
  if (!version_seen) return "user name has no api-version";
  if (!is_api_version(version, now)) {
    return "unsupported api-version '" + printable(version) + "'";
  }
  return "";
}

DeviceLogin check_device_login(const Device* device, const std::string& id, const std::string& user_name,
                               const std::string& password, const std::vector<std::string>& hosts, std::int64_t now) {
  DeviceLogin login;
  // The reason stays a fixed text while the why may quote what the device sent, so varied bad user
  // names share one key. The copy returned keeps any api_version already found.
  const auto refused = [&](const std::string& reason, const std::string& why = "") {
    login.reason = reason;
    login.why = why.empty() ? reason : why;
    return login;
  };
  if (device == nullptr) return refused("not in the registry");
  if (!device->enabled) return refused("disabled");
  // The name the device gave the hub; with none of them, the first one's refusal.
  std::string host = hosts.empty() ? std::string() : hosts.front();
  // The "/" and id are part of the comparison, so a host that is merely the start of another one
  // does not match by mistake.
  for (const std::string& name : hosts) {
    if (user_name.starts_with(name + "/" + id + "/?")) {
      host = name;
      break;
    }
  }
  const std::string user_name_problem =
      check_user_name(user_name, host, id, &login.api_version, static_cast<std::time_t>(now));
  if (!user_name_problem.empty()) return refused("user name", user_name_problem);
  const std::optional<hubcodec::SasToken> token = hubcodec::parse_sas_token(password);
  if (!token) return refused("password is not a shared access signature");
  if (token->resource != host + "/devices/" + id) return refused("token is for another resource");
  // A token whose expiry equals the current second is already expired.
  if (token->expiry <= now) return refused("token expired");
  // The signature is computed again from the registry's key over the resource and expiry the token
  // states, so changing either one makes the comparison fail. No computed signature also means
  // refusal.
  const std::optional<std::string> expected = hubcodec::sas_signature(device->key, token->resource, token->expiry);
  if (!expected || !hubcodec::same_secret(*expected, token->signature)) return refused("signature does not match");
  login.admitted = true;
  login.token_expiry = token->expiry;
  return login;
}

}  // namespace hubsim
