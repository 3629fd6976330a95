// The topics of the device side beyond telemetry, made and read: direct method calls and answers,
// twin requests and answers, desired patches, and cloud-to-device messages with their property
// lists. Pure functions of the text, so that the tables and the fuzz targets run them alone.
// What comes from the hub is read with limits before anything is kept of it.
#pragma once

#include "hubcodec/property_list.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace hubclient {

inline const std::string method_call_filter = "$iothub/methods/POST/#";
inline const std::string twin_answer_filter = "$iothub/twin/res/#";
inline const std::string desired_patch_filter = "$iothub/twin/PATCH/properties/desired/#";
std::string c2d_filter(const std::string& device_id);

// The cloud hub's limits: a method's payload and answer, a twin section (the reported patch a
// device sends), a cloud-to-device message (body and properties together).
constexpr std::size_t max_method_payload_bytes = 128 * 1024;
constexpr std::size_t max_reported_bytes = 32 * 1024;
constexpr std::size_t max_c2d_bytes = 64 * 1024;
// A whole twin: its two sections and the braces, names and versions around them.
constexpr std::size_t max_twin_document_bytes = 2 * 32 * 1024 + 1024;
// A method's name as a topic level; the cloud hub takes names far shorter.
constexpr std::size_t max_method_name_bytes = 1024;
// Application properties of one cloud-to-device message.
constexpr std::size_t max_c2d_properties = 256;

// A request id of ours or the hub's: 1 to 64 printable ASCII characters, none that would change
// the topic it stands in ('/', '+', '#', '&', '?', space).
bool is_request_id(std::string_view rid);

// "$iothub/methods/POST/{name}/?$rid={rid}": the call's name and request id.
struct MethodCall {
  std::string name;
  std::string rid;
};
std::optional<MethodCall> parse_method_call(std::string_view topic);
std::string method_answer_topic(int status, const std::string& rid);

// The status the caller gets for a callback's answer: its own, or 413 when the answer is over the
// hub's limit (its payload is then method_too_large_payload).
int method_answer_status(int status, std::size_t answer_bytes);
inline const std::string method_too_large_payload = "{\"message\":\"the device's answer is over 128 KB\"}";

std::string twin_get_topic(const std::string& rid);
std::string reported_patch_topic(const std::string& rid);

// "$iothub/twin/res/{status}/?$rid={rid}[&$version={n}]".
struct TwinAnswer {
  int status = 0;
  std::string rid;
  std::optional<std::int64_t> version;
};
std::optional<TwinAnswer> parse_twin_answer(std::string_view topic);

// "$iothub/twin/PATCH/properties/desired/?$version={n}": the patch's version (nothing when the
// topic is another, or its version is missing or malformed).
bool is_desired_patch_topic(std::string_view topic);
std::optional<std::int64_t> desired_patch_version(std::string_view topic);

// A message's properties as they travel: application properties, then the system properties
// with their "$." names. Each name and value percent-encoded.
struct SystemProperties {
  std::string message_id, correlation_id, content_type, content_encoding;
};
std::string encode_message_properties(const hubcodec::PropertyList& application, const SystemProperties& system);

// "devices/{id}/messages/devicebound/{properties}": the properties decoded, the system ones
// ("$.mid", "$.cid", "$.ct", "$.ce") apart; the others with a "$." name (such as "$.to") are the
// hub's and left out. Nothing when the topic is not this device's, a part is malformed
// (an escape, a part without a name) or there are more than max_c2d_properties.
struct ReceivedProperties {
  hubcodec::PropertyList application;
  SystemProperties system;
};
std::optional<ReceivedProperties> parse_c2d_topic(std::string_view topic, const std::string& device_id);

}  // namespace hubclient
