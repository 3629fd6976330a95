/*
 * Sorts topics and filters by comparing text alone, with no state kept between calls. A device's
 * publish enters through sort_device_publish, which tries the "$iothub/" prefixes and otherwise
 * asks is_telemetry_topic, the test that the monitor's filters end in as well. The remaining
 * functions cut a request id, a status or the counted properties out of a topic by the positions
 * of '?' and '/'.
 */
#include "topics.h"

#include <optional>
#include <string_view>

#include <course_device_id.h>

#include "hubcodec/property_list.h"

namespace hubsim {

std::string c2d_prefix(const std::string& device_id) { return "devices/" + device_id + "/messages/devicebound/"; }

bool is_telemetry_topic(const std::string& topic, const std::string& device_id) {
  const std::string prefix = "devices/" + device_id + "/messages/events/";
  // The search starts behind the fixed levels, whose own slashes would fail it. An empty property
  // part passes, and is_monitor_filter relies on that.
  return course::is_device_id(device_id) && topic.starts_with(prefix) &&
         topic.find_first_of("/+#", prefix.size()) == std::string::npos;
}

bool is_any_telemetry_topic(const std::string& topic) {
  if (!topic.starts_with("devices/")) return false;
  const std::size_t end = topic.find('/', 8);
  return end != std::string::npos && is_telemetry_topic(topic, topic.substr(8, end - 8));
}

bool is_monitor_filter(const std::string& filter) {
  if (filter == "devices/+/messages/events/#") return true;
  // Without its '#' a filter for one device is a telemetry topic with no properties, so its device
  // id is held to the same rule.
  return filter.ends_with("/messages/events/#") && is_any_telemetry_topic(filter.substr(0, filter.size() - 1));
}

DevicePublish sort_device_publish(const std::string& topic, const std::string& device_id) {
  if (topic.starts_with(device_requests) && course::is_device_id(device_id)) {
    if (topic.starts_with(method_answers)) return DevicePublish::method_answer;
    if (topic.starts_with("$iothub/twin/")) return DevicePublish::twin_request;
    return DevicePublish::unserved;
  }
  return is_telemetry_topic(topic, device_id) ? DevicePublish::telemetry : DevicePublish::not_its_own;
}

unsigned inbox_of(const std::string& filter, const std::string& device_id) {
  if (filter == c2d_prefix(device_id) + "#") return inbox_c2d;
  if (filter == twin_responses + "#") return inbox_twin_responses;
  if (filter == desired_patches + "#") return inbox_desired_patches;
  if (filter == method_calls + "#") return inbox_method_calls;
  return 0;
}

bool is_device_inbox_topic(const std::string& topic, const std::string& device_id) {
  return topic.starts_with(c2d_prefix(device_id)) || topic.starts_with(twin_responses) ||
         topic.starts_with(desired_patches) || topic.starts_with(method_calls);
}

std::string query_value(const std::string& topic, const std::string& name) {
  const std::size_t question = topic.rfind('?');
  if (question == std::string::npos) return "";
  const std::optional<std::string_view> value =
      hubcodec::list_value(std::string_view(topic).substr(question + 1), name);
  return value ? std::string(*value) : "";
}

bool is_request(const std::string& topic, const std::string& path) {
  // Once equality has failed, a topic that starts with the path is longer than it, so the index is
  // in range.
  return topic == path || (topic.starts_with(path) && topic[path.size()] == '?');
}

bool is_good_request_id(const std::string& rid) {
  if (rid.empty() || rid.size() > 64) return false;
  for (const unsigned char c : rid) {
    if (c <= 0x20 || c >= 0x7F || c == '/' || c == '+' || c == '#' || c == '&' || c == '?') return false;
  }
  return true;
}

std::string method_answer_status(const std::string& topic) {
  if (!topic.starts_with(method_answers)) return "";
  // In "$iothub/methods/res/200/?$rid=1" the next '/' is at 23, and 23 - 20 characters give "200".
  // With no further '/', the count is huge and substr stops at the topic's end.
  return topic.substr(method_answers.size(), topic.find('/', method_answers.size()) - method_answers.size());
}

std::size_t message_size(const std::string& topic, std::size_t body_size) {
  // For "devices/a/messages/events/k=v" and a body of 10 bytes this is 10 + 29 - 25 - 1 = 13.
  return body_size + topic.size() - topic.rfind('/') - 1;
}

std::string with_retain_property(const std::string& topic) {
  return topic + (topic.ends_with("/") ? "" : "&") + "mqtt-retain=true";
}

}  // namespace hubsim
