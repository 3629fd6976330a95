// Where a message goes, by its topic alone: the one place that sorts a device's topics into
// telemetry, requests and inboxes, and reads what a topic carries (a request id, a status).
#pragma once

#include <cstddef>
#include <string>

namespace hubsim {

// The topics of the cloud hub's MQTT interface that are the same for every device.
inline const std::string twin_responses = "$iothub/twin/res/";
inline const std::string desired_patches = "$iothub/twin/PATCH/properties/desired/";
inline const std::string method_calls = "$iothub/methods/POST/";
inline const std::string method_answers = "$iothub/methods/res/";
inline const std::string twin_get = "$iothub/twin/GET/";
inline const std::string reported_patches = "$iothub/twin/PATCH/properties/reported/";
inline const std::string device_requests = "$iothub/";

// The owner (the hub's scripts, through hubsim-service) publishes a JSON request here and gets a
// JSON answer on the reply topic, sent to its client alone.
inline const std::string owner_request_topic = "$hubsim/request";
inline const std::string owner_reply_topic = "$hubsim/reply";

// MQTT's longest topic.
constexpr std::size_t max_topic_size = 65535;

// "devices/{id}/messages/devicebound/": where a device's cloud-to-device messages arrive.
std::string c2d_prefix(const std::string& device_id);

// What a PUBLISH of a device is, by its topic.
enum class DevicePublish {
  telemetry,      // devices/{id}/messages/events/{properties}, its own
  twin_request,   // $iothub/twin/...
  method_answer,  // $iothub/methods/res/{status}/?$rid=R
  unserved,       // another $iothub/... topic: dropped, the connection stays
  not_its_own,    // anything else: the connection closes
};
DevicePublish sort_device_publish(const std::string& topic, const std::string& device_id);

// "devices/{id}/messages/events/{properties}" for this device id (one of the rule), no further level.
bool is_telemetry_topic(const std::string& topic, const std::string& device_id);
// The same for any device id.
bool is_any_telemetry_topic(const std::string& topic);
// The filters the monitor may subscribe to: every device's telemetry, or one device's.
bool is_monitor_filter(const std::string& filter);

// The topic filters a device may subscribe to, one bit each.
enum Inbox : unsigned {
  inbox_c2d = 1,              // devices/{id}/messages/devicebound/#
  inbox_twin_responses = 2,   // $iothub/twin/res/#
  inbox_desired_patches = 4,  // $iothub/twin/PATCH/properties/desired/#
  inbox_method_calls = 8,     // $iothub/methods/POST/#
};
// Which of them a topic filter is (0: none) for this device.
unsigned inbox_of(const std::string& filter, const std::string& device_id);
// True when a device may receive a message on this topic (the hub sends it only there).
bool is_device_inbox_topic(const std::string& topic, const std::string& device_id);

// The value of a query parameter of a topic's last part ("...?$rid=5&$version=2"); empty if none.
std::string query_value(const std::string& topic, const std::string& name);
// "$iothub/twin/GET/?$rid=1" is the request "$iothub/twin/GET/" with its query.
bool is_request(const std::string& topic, const std::string& path);
// A request id as devices send it: short, and nothing that would change the answer's topic.
bool is_good_request_id(const std::string& rid);
// The status level of a method answer's topic ("$iothub/methods/res/{status}/?$rid=R").
std::string method_answer_status(const std::string& topic);

// A device-to-cloud message's size as the cloud hub counts it: the body and the application
// properties (the topic's last level) together.
std::size_t message_size(const std::string& topic, std::size_t body_size);
// The topic with the application property that stands for the retain flag added.
std::string with_retain_property(const std::string& topic);

}  // namespace hubsim
