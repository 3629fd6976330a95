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
//   telemetry a second       telemetry_limit.h
//   each device's status     status.h       (what the owner's "status" shows)
//
// Times come in with each event: the time of day (WallTime) for tokens and what is shown, the
// steady clock for what counts time spans.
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
#include "owner.h"
#include "registry.h"
#include "status.h"
#include "telemetry_limit.h"
#include "twins.h"
#include "wall_time.h"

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
  std::string records;         // folder of the devices' records (status.h; "" in memory)
  std::size_t c2d_limit = default_c2d_limit;
  std::size_t telemetry_limit = default_telemetry_limit;  // messages a second per device
  std::size_t connections_per_address = default_connections_per_address;  // beyond the loopback
  WallTime started{};                                     // when the hub started (the status shows it)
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

// Who a broker event is about: the connection's handle, its client id, user name and address.
struct Client {
  ClientKey key = nullptr;
  std::string id;
  std::string user;     // empty when it gave none
  std::string address;  // numeric, as the broker shows it; empty when unknown (not loopback, then)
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

  // A client's login, with its user name and password (null: none given). The owner and the
  // monitor are admitted from loopback addresses only.
  Effects login(const Client& client, const char* user, const char* password, WallTime now);
  // May the client subscribe to the filter (Access::subscribe), publish the message (write; the
  // hub's answer to a request comes with the message, below), or receive it (read)?
  Effects access(const Client& client, Access access, const Publish& publish, WallTime now);
  // A PUBLISH the access check let through: requests are answered here and then dropped; a
  // device over its telemetry limit is cut off.
  Effects message(const Client& client, const Publish& publish, WallTime now, Clock::time_point steady_now);
  void disconnected(ClientKey client, WallTime now);
  // The broker stops: the sessions that last end, and every record is saved.
  void stopping(WallTime now);
  // Time passes: tokens expire, method calls time out, the registry may have changed.
  Effects tick(WallTime now, Clock::time_point steady_now);

  const Connections& connections() const { return connections_; }
  const DeviceStatus& status() const { return status_; }

 private:
  enum class Role { device, monitor, owner };
  Role role_of(const Client& client) const;
  // The registry as it is now: the one place that reads it.
  const Registry& registry();

  // In the registry as last read (no look at the file: this runs for every message).
  bool registered(const std::string& id) const { return registry_.devices.contains(id); }
  // A registered device's login refused or its connection cut: kept for the status.
  void note_refusal(const std::string& id, const std::string& reason, WallTime now);
  // The parts' entries of devices no longer registered go, once the registry has changed.
  void forget_unregistered();

  Effects device_access(const Client& client, Access access, const Publish& publish, WallTime now);
  Effects will_access(const Client& client, const Publish& publish, WallTime now);
  Effects telemetry(const Client& client, const Publish& publish, WallTime now, Clock::time_point steady_now);
  Outbox device_request(const Client& client, const std::string& topic, const std::string& body);
  Outbox owner_request(const std::string& owner, const std::string& text, WallTime now, Clock::time_point steady_now);
  OwnerAnswer owner_op(const std::string& owner, const OwnerRequest& request, WallTime now,
                       Clock::time_point steady_now);
  // The owner's "enabled": the registry file changed as set-device-enabled.sh changes it.
  OwnerAnswer set_enabled(const std::string& id, const nlohmann::ordered_json& fields);
  // The owner's "remove" (remove-device.sh): out of the registry, its connection cut as a disabled
  // device's is, its twin and waiting messages gone from memory and disk.
  OwnerAnswer remove(const std::string& id);
  nlohmann::ordered_json status_answer(Clock::time_point steady_now);

  HubSettings settings_;
  Registry registry_;
  Clock::time_point registry_checked_{};
  // The second whose expired tokens were cut last. Tokens expire by the second, and a login takes
  // only a token that expires later than its own second: one look through the connections a second
  // finds every expired one (the broker ticks many times a second, and a class has hundreds).
  std::int64_t expiries_checked_ = -1;
  std::uint64_t registry_reads_seen_ = 0;
  // The second whose changed records were saved last: a change is on disk within a second.
  std::int64_t records_saved_ = -1;
  Connections connections_;
  Twins twins_;
  Methods methods_;
  CloudToDevice c2d_;
  TelemetryLimit telemetry_limit_;
  DeviceStatus status_;
};

}  // namespace hubsim
