// What the cloud hub serves a device beyond telemetry, and the owner's requests that drive it:
// twins, direct methods and cloud-to-device messages.
//
// A device reaches these through the "$iothub/..." topics and its own
// "devices/{id}/messages/devicebound/" topics. The "$iothub" topics are the same for every device,
// so nothing is ever routed on them by subscription: the plugin answers each request by
// publishing to the asking client alone (the plugin hands each message of the outbox to the broker
// with its client id), and only once that client has subscribed to the topic filter that would
// carry it. Requests a device publishes are acknowledged and never routed to anyone.
//
// The owner (the hub's scripts, through hubsim-service) publishes a JSON request to
// "$hubsim/request" and gets a JSON answer on "$hubsim/reply", sent to its client alone.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <mosquitto.h>
#include <nlohmann/json.hpp>

#include "c2d.h"
#include "json_input.h"
#include "registry.h"
#include "twin.h"

namespace hubsim {

constexpr const char* owner_request_topic = "$hubsim/request";
constexpr const char* owner_reply_topic = "$hubsim/reply";

// Limits of the cloud hub.
constexpr std::size_t max_c2d_size = 64 * 1024;         // body and application properties
constexpr std::size_t default_c2d_limit = 50;           // messages sent or waiting per device
constexpr std::int64_t c2d_lifetime_s = 3600;           // a message's time to live
constexpr std::size_t max_method_payload = 128 * 1024;  // a method call's payload and its answer
constexpr int min_method_timeout_s = 1, max_method_timeout_s = 300;
// The cloud hub documents no nesting limit of method payloads; this one keeps the hub's stack safe.
constexpr JsonRules method_payload_rules{max_method_payload, 32, false};
// An owner's request: its fields, a method payload one level down among them.
constexpr JsonRules owner_request_rules{1024 * 1024, method_payload_rules.max_depth + 1, false};

// A message the plugin hands to the broker for one client alone.
struct Outgoing {
  std::string client_id;
  std::string topic;
  std::string payload;
  int qos = 0;
};

// The topic filters a device may subscribe to, one bit each.
enum Inbox : unsigned {
  inbox_c2d = 1,              // devices/{id}/messages/devicebound/#
  inbox_twin_responses = 2,   // $iothub/twin/res/#
  inbox_desired_patches = 4,  // $iothub/twin/PATCH/properties/desired/#
  inbox_method_calls = 8,     // $iothub/methods/POST/#
};

// Which of them a topic filter is (0: none) for this device.
unsigned inbox_of(const std::string& filter, const std::string& device_id);
// True when a device may receive a message on this topic (the plugin sends it only there).
bool is_device_inbox_topic(const std::string& topic, const std::string& device_id);
// The value of a query parameter of a topic's last part ("...?$rid=5&$version=2"); empty if none.
std::string query_value(const std::string& topic, const std::string& name);

class Services {
 public:
  void open_twins(const std::string& twin_folder) { twins_.open(twin_folder); }
  void open_c2d(const std::string& folder, std::size_t limit) { c2d_.open(folder, limit); }
  std::size_t c2d_limit() const { return c2d_.limit(); }

  // What the calls below want sent, in order; the plugin takes it after each call.
  std::vector<Outgoing> take_outbox() { return std::exchange(outbox_, {}); }

  // A device's connection, from its login to its end.
  void connected(const mosquitto* client, const std::string& device_id);
  void disconnected(const mosquitto* client);
  // A granted subscription of one of the device's inboxes: waiting messages go out now.
  void subscribed(const mosquitto* client, unsigned inbox);

  // A PUBLISH of a device to a "$iothub/..." topic; answered where the cloud hub answers.
  void device_request(const std::string& device_id, const std::string& topic, const void* payload, std::size_t size);
  // A PUBLISH of the owner to owner_request_topic, from the client with this id.
  void owner_request(Registry& registry, const std::string& owner_client_id, const void* payload, std::size_t size);

  // Time passes: method calls that got no answer in time are answered 504.
  void tick();
  // Ids of connected devices that the registry no longer admits.
  std::vector<std::string> devices_not_admitted(const Registry& registry) const;

 private:
  struct Session {
    std::string device_id;
    unsigned subscribed = 0;
  };
  struct PendingCall {
    std::string device_id;
    std::string caller;  // the owner's client id
    std::string method;
    std::chrono::steady_clock::time_point deadline;
  };

  const Session* session_of(const std::string& device_id) const;
  void send_to_device(const std::string& device_id, const std::string& topic, const std::string& payload, int qos);
  void reply(const std::string& owner, const nlohmann::ordered_json& answer);
  void answer_twin(const std::string& device_id, const std::string& status, const std::string& rid,
                   const std::string& payload, const std::string& extra = "");

  nlohmann::ordered_json send_c2d(const std::string& device_id, const nlohmann::ordered_json& request);
  nlohmann::ordered_json call_method(const std::string& owner, const std::string& device_id,
                                     const nlohmann::ordered_json& request, bool& answered_later);
  nlohmann::ordered_json update_desired(const std::string& device_id, const nlohmann::ordered_json& request);
  nlohmann::ordered_json twin_of(const std::string& device_id);
  void twin_request(const std::string& device_id, const std::string& topic, const std::string& body);
  // The device's twin; null (answered 500, logged) when its file is there but cannot be read.
  const Twin* readable_twin(const std::string& device_id, const std::string& rid);
  void reported_patch(const std::string& device_id, const std::string& rid, const std::string& body);
  void method_answer(const std::string& device_id, const std::string& topic, const std::string& body);
  void owner_request_checked(Registry& registry, const std::string& owner, const std::string& text);

  std::map<const mosquitto*, Session> sessions_;
  std::map<std::string, PendingCall> calls_;  // by request id
  std::uint64_t counter_ = 0;
  TwinStore twins_;
  CloudToDevice c2d_;
  std::vector<Outgoing> outbox_;
};

}  // namespace hubsim
