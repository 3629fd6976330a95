// Device connection string: ';'-separated key=value pairs with HostName, DeviceId and
// SharedAccessKey. Keys are case-sensitive; a value runs to the next ';' and may hold '='.
#pragma once

#include <string>
#include <variant>

namespace hubclient {

struct ConnectionSettings {
  std::string host;
  std::string device_id;
  std::string key;  // Base64 text as given; a secret
};

// Either the settings or the reason the string was refused. A reason never holds text taken from
// the string: it names a pair by its position, and a key only when it is one the client knows.
std::variant<ConnectionSettings, std::string> parse_connection_string(const char* text);

}  // namespace hubclient
