// The MQTT user name a device logs in with: "{host}/{device}/?api-version=V" followed by optional
// "&name=value" parameters (device SDKs add their client type, a model id and the like).
#pragma once

#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

#include "registry.h"

namespace hubsim {

// What a device's login comes to: admitted with the expiry of its token, or refused with a reason
// (the key its log lines are counted under) and why (the text of its log line).
struct DeviceLogin {
  bool admitted = false;
  std::string reason;
  std::string why;
  std::string api_version;
  std::int64_t token_expiry = 0;
};

// A device's login with this client id, user name and password to the hub known by `hosts` (a
// device names one of them in its user name, and its token must be signed for that same one),
// where the registry holds `device` for the id (null: none). `now`: seconds since 1970.
DeviceLogin check_device_login(const Device* device, const std::string& id, const std::string& user_name,
                               const std::string& password, const std::vector<std::string>& hosts, std::int64_t now);

// Empty when the user name is acceptable for this host and device; otherwise why it is not. The
// API version it names goes to `version` (when given) as soon as it is found.
std::string check_user_name(const std::string& user_name, const std::string& host, const std::string& device_id,
                            std::string* version = nullptr, std::time_t now = std::time(nullptr));

// True for an API version of the service's form: a date YYYY-MM-DD, optionally followed by
// "-preview", from the first version 2016-02-03 up to `now` (UTC).
bool is_api_version(const std::string& version, std::time_t now);

}  // namespace hubsim
