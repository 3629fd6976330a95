// The MQTT user name a device logs in with: "{host}/{device}/?api-version=V" followed by optional
// "&name=value" parameters (device SDKs add their client type, a model id and the like).
#pragma once

#include <ctime>
#include <string>

namespace hubsim {

// Empty when the user name is acceptable for this host and device; otherwise why it is not. The
// API version it names goes to `version` (when given) as soon as it is found.
std::string check_user_name(const std::string& user_name, const std::string& host, const std::string& device_id,
                            std::string* version = nullptr, std::time_t now = std::time(nullptr));

// True for an API version of the service's form: a date YYYY-MM-DD, optionally followed by
// "-preview", from the first version 2016-02-03 up to `now` (UTC).
bool is_api_version(const std::string& version, std::time_t now);

}  // namespace hubsim
