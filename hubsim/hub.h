// The local hub without its broker: what the broker's events come to. The plugin (plugin.cpp)
// turns each event (a login, an access check, a message, a disconnection, a tick) into one call
// here and carries the result out: its verdict, the messages to send and the connections to cut.
// The hub conducts; each feature is a part that owns its state:
//
//   logins and tokens        login.h        (the registry: registry.h, read in one place, below)
//   the connections          connections.h
//   topics                   topics.h       (telemetry, requests and inboxes told apart)
//   twins                    twins.h        (kept by twin.h)
//   direct methods           methods.h
//   cloud-to-device messages c2d.h
//   the owner's requests     owner.h
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "c2d.h"
#include "connections.h"
#include "methods.h"
#include "outgoing.h"
#include "registry.h"
#include "twins.h"

namespace hubsim {

struct HubSettings {
  std::string registry;  // the registry file
  std::vector<std::string> host_names = {"localhost"};  // the names devices may give the hub
  std::string monitor_user = "hubsim-monitor";
  std::string monitor_password;  // empty: the monitor cannot log in
  std::string owner_user = "hubsim-owner";
  std::string owner_password;  // empty: the owner cannot log in
  std::string twins;           // folder of the twins
  std::string c2d;             // folder of the waiting cloud-to-device messages ("" in memory)
  std::size_t c2d_limit = default_c2d_limit;
};

// The cloud hub's largest device-to-cloud message: body and application properties together;
// requests on "$iothub/..." too.
constexpr std::size_t max_message_size = 256 * 1024;

enum class Verdict {
  allow,       // the login, subscription or message goes ahead
  refuse,      // a login or subscription refused; a publish acknowledged and dropped
  disconnect,  // the connection closes (a publish is not acknowledged)
};

// A connection the hub wants closed, and the line to log once it is.
struct Cut {
  std::string device_id;
  std::string reason;
  std::string line;
};

struct Effects {
  Verdict verdict = Verdict::allow;
  Outbox messages;
  std::vector<Cut> cuts;
};

// Who a broker event is about: the connection's handle, its client id and user name.
struct Client {
  ClientKey key = nullptr;
  std::string id;
  std::string user;  // empty when it gave none
};

// A PUBLISH as the broker shows it.
struct Publish {
  std::string topic;
  const void* payload = nullptr;
  std::size_t size = 0;
  int qos = 0;
  bool retain = false;
};

enum class Access { subscribe, write, read };

class Hub {
 public:
  using Clock = std::chrono::steady_clock;

  explicit Hub(HubSettings settings);

  // A client's login, with its user name and password (null: none given). `now`: seconds since 1970.
  Effects login(const Client& client, const char* user, const char* password, std::int64_t now);
  // May the client subscribe to the filter (Access::subscribe), publish the message (write; the
  // hub's answer to a request comes with the message, below), or receive it (read)?
  Effects access(const Client& client, Access access, const Publish& publish, std::int64_t now);
  // A PUBLISH the access check let through: requests are answered here and then dropped.
  Effects message(const Client& client, const Publish& publish, std::int64_t now, Clock::time_point steady_now);
  void disconnected(ClientKey client);
  // Time passes: tokens expire, method calls time out, the registry may have changed.
  Effects tick(std::int64_t now, Clock::time_point steady_now);

  const Connections& connections() const { return connections_; }

 private:
  enum class Role { device, monitor, owner };
  Role role_of(const Client& client) const;
  // The registry as it is now: the one place that reads it.
  const Registry& registry();

  Effects device_access(const Client& client, Access access, const Publish& publish, std::int64_t now);
  Effects will_access(const Client& client, const Publish& publish, std::int64_t now);
  Outbox device_request(const Client& client, const std::string& topic, const std::string& body);
  Outbox owner_request(const std::string& owner, const std::string& text, std::int64_t now,
                       Clock::time_point steady_now);
  OwnerAnswer owner_op(const std::string& owner, const std::string& op, const std::string& id,
                       const nlohmann::ordered_json& request, std::int64_t now, Clock::time_point steady_now);

  HubSettings settings_;
  Registry registry_;
  Clock::time_point registry_checked_{};
  Connections connections_;
  Twins twins_;
  Methods methods_;
  CloudToDevice c2d_;
};

}  // namespace hubsim
