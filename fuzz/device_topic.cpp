// A device's topics as the hub sorts and reads them. The input is DEVICE '\n' TOPIC, optionally
// followed by '\n' RID and '\n' STATUS. Against a model:
//   - a topic is telemetry only under the device's own events prefix, one level deep, and only for a
//     valid device id; $iothub/ topics are requests of that device; nothing else is its own;
//   - a request id the hub takes comes back unchanged from every request topic that carries it,
//     whatever follows it in the query, and holds nothing that would change the answer's topic;
//   - a method answer's status level reads back as it was written;
//   - the inboxes a device may subscribe to are exactly its four filters.
#include <cstddef>
#include <cstdint>
#include <string>

#include <course_device_id.h>

#include "fuzz_support.h"
#include "topics.h"

namespace {

void check_sorting(const std::string& topic, const std::string& device_id) {
  const hubsim::DevicePublish sorted = hubsim::sort_device_publish(topic, device_id);
  const bool valid_id = course::is_device_id(device_id);
  const std::string events = "devices/" + device_id + "/messages/events/";
  const bool own_events =
      valid_id && topic.starts_with(events) && topic.find_first_of("/+#", events.size()) == std::string::npos;
  const bool request = valid_id && topic.starts_with("$iothub/");
  switch (sorted) {
    case hubsim::DevicePublish::telemetry:
      FUZZ_CHECK(own_events && hubsim::is_any_telemetry_topic(topic), topic);
      break;
    case hubsim::DevicePublish::method_answer:
      FUZZ_CHECK(request && topic.starts_with("$iothub/methods/res/"), topic);
      break;
    case hubsim::DevicePublish::twin_request:
      FUZZ_CHECK(request && topic.starts_with("$iothub/twin/"), topic);
      break;
    case hubsim::DevicePublish::unserved:
      FUZZ_CHECK(request && !topic.starts_with("$iothub/twin/") && !topic.starts_with("$iothub/methods/res/"), topic);
      break;
    case hubsim::DevicePublish::not_its_own:
      FUZZ_CHECK(!own_events && !request, topic);
      break;
  }
  FUZZ_CHECK(hubsim::is_telemetry_topic(topic, device_id) == own_events, topic);
}

void check_inboxes(const std::string& filter, const std::string& device_id) {
  const unsigned inbox = hubsim::inbox_of(filter, device_id);
  const std::string c2d = "devices/" + device_id + "/messages/devicebound/";
  if (inbox == hubsim::inbox_c2d) FUZZ_CHECK(filter == c2d + "#", filter);
  else if (inbox == hubsim::inbox_twin_responses) FUZZ_CHECK(filter == "$iothub/twin/res/#", filter);
  else if (inbox == hubsim::inbox_desired_patches) FUZZ_CHECK(filter == "$iothub/twin/PATCH/properties/desired/#", filter);
  else if (inbox == hubsim::inbox_method_calls) FUZZ_CHECK(filter == "$iothub/methods/POST/#", filter);
  else FUZZ_CHECK(inbox == 0, filter);
  if (hubsim::is_device_inbox_topic(filter, device_id)) {
    FUZZ_CHECK(filter.starts_with(c2d) || filter.starts_with("$iothub/twin/res/") ||
                   filter.starts_with("$iothub/twin/PATCH/properties/desired/") ||
                   filter.starts_with("$iothub/methods/POST/"),
               filter);
  }
}

void check_request_id_comes_back(const std::string& rid, const std::string& status) {
  if (!hubsim::is_good_request_id(rid)) return;
  FUZZ_CHECK(rid.size() >= 1 && rid.size() <= 64, rid);
  for (const unsigned char c : rid) FUZZ_CHECK(c > 0x20 && c < 0x7F && std::string("/+#&?").find(c) == std::string::npos, rid);
  for (const std::string& path : {hubsim::twin_get, hubsim::reported_patches}) {
    for (const std::string& query : {"?$rid=" + rid, "?$rid=" + rid + "&$version=7", "?$version=7&$rid=" + rid}) {
      const std::string topic = path + query;
      FUZZ_CHECK(hubsim::is_request(topic, path), topic);
      FUZZ_CHECK(hubsim::query_value(topic, "$rid") == rid, topic);
    }
  }
  if (status.empty() || status.find_first_of("/?") != std::string::npos) return;
  const std::string answer = hubsim::method_answers + status + "/?$rid=" + rid;
  FUZZ_CHECK(hubsim::method_answer_status(answer) == status, answer);
  FUZZ_CHECK(hubsim::query_value(answer, "$rid") == rid, answer);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string input = fuzz::text_of(data, size);
  const auto [device_id, after_id] = fuzz::split_once(input, '\n');
  const auto [topic, after_topic] = fuzz::split_once(after_id, '\n');
  const auto [rid, status] = fuzz::split_once(after_topic, '\n');
  check_sorting(topic, device_id);
  check_inboxes(topic, device_id);
  check_request_id_comes_back(rid, status);
  const std::size_t body = size % 1000;
  const std::size_t counted = hubsim::message_size(topic, body);
  FUZZ_CHECK(counted >= body && counted <= body + topic.size(), topic);
  const std::string retained = hubsim::with_retain_property(topic);
  FUZZ_CHECK(retained.starts_with(topic) && retained.ends_with("mqtt-retain=true"), retained);
  return 0;
}
