/*
 * Builds the topics the device publishes to and takes apart those the hub sends, without keeping
 * any state. The parsers work alike: they match a fixed path, cut off the "?name=value" list
 * behind it, check the fields and only then copy them into the result. They return nothing on the
 * first thing that does not fit, so a caller never sees a half-read topic. The request id check is
 * what lets the answer topics insert an id without encoding it.
 */
#include "device_topics.h"

#include "hubcodec/percent.h"

#include <charconv>

namespace hubclient {

namespace {

// These three are the header's filters without the final '#'. They must change together, or
// messages arrive that no parser accepts.
const std::string method_calls = "$iothub/methods/POST/";
const std::string twin_answers = "$iothub/twin/res/";
const std::string desired_patches = "$iothub/twin/PATCH/properties/desired/";

// A whole decimal number of at most 18 digits (so that it cannot overflow), no sign.
std::optional<std::int64_t> decimal(std::string_view text) {
  // The largest value let through, 999999999999999999, is below the 64-bit limit of about 9.2e18.
  // The empty case must be refused here because text[0] is read below.
  if (text.empty() || text.size() > 18) return std::nullopt;
  std::int64_t value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // from_chars stops at the first character that is not a digit and still reports success, so
  // "12a" is caught by the end check; it also accepts a minus sign, hence the last test.
  if (error != std::errc() || end != text.data() + text.size() || text[0] == '-') return std::nullopt;
  return value;
}

// The query "?a=1&b=2" at the end of a topic, after the given path: its text without '?'.
std::optional<std::string_view> query_after(std::string_view topic, std::string_view path) {
  // For example "/?$rid=7" with the path "/" gives "$rid=7". The result points into the caller's
  // topic and must not outlive it.
  if (!topic.starts_with(path)) return std::nullopt;
  topic.remove_prefix(path.size());
  if (!topic.starts_with("?")) return std::nullopt;
  return topic.substr(1);
}

}  // namespace

// The id goes in as it is; parse_connection_string has already refused ids that are not valid
// device ids.
std::string c2d_filter(const std::string& device_id) { return "devices/" + device_id + "/messages/devicebound/#"; }

bool is_request_id(std::string_view rid) {
  if (rid.empty() || rid.size() > 64) return false;
  for (const unsigned char c : rid) {
    // An accepted id is copied unencoded into method_answer_topic, where '&' would start another
    // field and '/' another topic level.
    if (c <= 0x20 || c >= 0x7F || c == '/' || c == '+' || c == '#' || c == '&' || c == '?') return false;
  }
  return true;
}

// "$iothub/methods/POST/reboot/?$rid=7" leaves "reboot/?$rid=7" after the prefix; the slash at 6
// ends the name, and the rest gives the id "7". The name is passed on as it stands in the topic,
// without percent-decoding.
std::optional<MethodCall> parse_method_call(std::string_view topic) {
  if (!topic.starts_with(method_calls)) return std::nullopt;
  topic.remove_prefix(method_calls.size());
  const std::size_t slash = topic.find('/');
  // A slash at 0 means an empty name; otherwise its position is the name's length, so one
  // comparison checks the limit.
  if (slash == 0 || slash == std::string_view::npos || slash > max_method_name_bytes) return std::nullopt;
  std::string_view name = topic.substr(0, slash);
  std::optional<std::string_view> query = query_after(topic.substr(slash), "/");
  if (!query) return std::nullopt;
  std::optional<std::string_view> rid = hubcodec::list_value(*query, "$rid");
  if (!rid || !is_request_id(*rid)) return std::nullopt;
  return MethodCall{std::string(name), std::string(*rid)};
}

std::string method_answer_topic(int status, const std::string& rid) {
  return "$iothub/methods/res/" + std::to_string(status) + "/?$rid=" + rid;
}

// An answer of exactly 131072 bytes keeps its status; 131073 bytes turn it into 413.
int method_answer_status(int status, std::size_t answer_bytes) {
  return answer_bytes > max_method_payload_bytes ? 413 : status;
}

std::string twin_get_topic(const std::string& rid) { return "$iothub/twin/GET/?$rid=" + rid; }

std::string reported_patch_topic(const std::string& rid) {
  return "$iothub/twin/PATCH/properties/reported/?$rid=" + rid;
}

// "$iothub/twin/res/204/?$rid=5&$version=9" gives status 204, id "5" and version 9.
std::optional<TwinAnswer> parse_twin_answer(std::string_view topic) {
  if (!topic.starts_with(twin_answers)) return std::nullopt;
  topic.remove_prefix(twin_answers.size());
  const std::size_t slash = topic.find('/');
  if (slash != 3) return std::nullopt;  // a three-digit status
  std::optional<std::int64_t> status = decimal(topic.substr(0, 3));
  std::optional<std::string_view> query = query_after(topic.substr(3), "/");
  // Three digits can still be too small: "099" is refused here.
  if (!status || *status < 100 || !query) return std::nullopt;
  TwinAnswer answer;
  answer.status = static_cast<int>(*status);
  std::optional<std::string_view> rid = hubcodec::list_value(*query, "$rid");
  if (!rid || !is_request_id(*rid)) return std::nullopt;
  answer.rid = std::string(*rid);
  // The version may be absent, but one that is present and malformed makes the whole answer
  // invalid.
  if (std::optional<std::string_view> version = hubcodec::list_value(*query, "$version")) {
    answer.version = decimal(*version);
    if (!answer.version) return std::nullopt;
  }
  return answer;
}

bool is_desired_patch_topic(std::string_view topic) { return topic.starts_with(desired_patches); }

std::optional<std::int64_t> desired_patch_version(std::string_view topic) {
  std::optional<std::string_view> query = query_after(topic, desired_patches);
  if (!query) return std::nullopt;
  std::optional<std::string_view> version = hubcodec::list_value(*query, "$version");
  return version ? decimal(*version) : std::nullopt;
}

std::string encode_message_properties(const hubcodec::PropertyList& application, const SystemProperties& system) {
  hubcodec::PropertyList all = application;
  const std::pair<const char*, const std::string*> named[] = {{"$.mid", &system.message_id},
                                                              {"$.cid", &system.correlation_id},
                                                              {"$.ct", &system.content_type},
                                                              {"$.ce", &system.content_encoding}};
  for (const auto& [name, value] : named) {
    // An empty system property counts as not set and is left out of the topic.
    if (!value->empty()) all.emplace_back(name, *value);
  }
  return hubcodec::encode_properties(all);
}

// Reads the properties out of the topic itself. No text after the prefix means a message without
// properties, which is valid and differs from the refusal of another device's topic.
std::optional<ReceivedProperties> parse_c2d_topic(std::string_view topic, const std::string& device_id) {
  const std::string prefix = "devices/" + device_id + "/messages/devicebound/";
  if (!topic.starts_with(prefix)) return std::nullopt;
  topic.remove_prefix(prefix.size());
  ReceivedProperties received;
  if (topic.empty()) return received;
  std::size_t parts = 0;
  for (const hubcodec::ListPart& part : hubcodec::split_list(topic)) {
    if (part.name.empty()) {
      if (!part.value) continue;  // an empty part ("a=1&&b=2", a trailing '&')
      return std::nullopt;
    }
    // Names are decoded before they are compared, so "%24.mid" is recognised as "$.mid". A part
    // without a value becomes a property with an empty one.
    std::optional<std::string> name = hubcodec::percent_decode(part.name);
    std::optional<std::string> value = hubcodec::percent_decode(part.value.value_or(""));
    if (!name || !value || name->empty()) return std::nullopt;
    // The message's calls give names and values as C strings: a NUL byte in one would cut it short
    // (a property found in the map and not by its name), so such a message is malformed.
    if (name->find('\0') != std::string::npos || value->find('\0') != std::string::npos) return std::nullopt;
    // A system property given twice keeps the last value, while repeated application names are all
    // appended in order.
    if (*name == "$.mid") received.system.message_id = std::move(*value);
    else if (*name == "$.cid") received.system.correlation_id = std::move(*value);
    else if (*name == "$.ct") received.system.content_type = std::move(*value);
    else if (*name == "$.ce") received.system.content_encoding = std::move(*value);
    else if (!name->starts_with("$.")) {
      // Counted before adding: the 256th application property is kept and the 257th refuses the
      // whole message. Names starting with "$." do not count.
      if (++parts > max_c2d_properties) return std::nullopt;
      received.application.emplace_back(std::move(*name), std::move(*value));
    }
  }
  return received;
}

}  // namespace hubclient
