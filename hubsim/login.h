// The MQTT user name a device logs in with: "{host}/{device}/?api-version=V" followed by optional
// "&name=value" parameters (device SDKs add their client type, a model id and the like).
#pragma once

#include <string>

namespace hubsim {

// Empty when the user name is acceptable for this host and device; otherwise why it is not.
std::string check_user_name(const std::string& user_name, const std::string& host, const std::string& device_id);

}  // namespace hubsim
