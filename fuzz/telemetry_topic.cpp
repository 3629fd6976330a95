// A telemetry message as the hub's monitor decodes it: the input is the topic, a NUL byte and the
// body (none without the NUL). Whatever a device sends, the monitor's text line is one printable
// line, and its JSON line is one line of JSON that reads back to the same message wherever the
// message is UTF-8.
#include <cstddef>
#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "fuzz_support.h"
#include "telemetry_line.h"

namespace {

using nlohmann::ordered_json;

void check_properties(const ordered_json& object, const hubsim::Properties& properties, const std::string& line) {
  FUZZ_CHECK(object.is_object(), line);
  for (const auto& [key, value] : properties) {
    if (!fuzz::is_utf8(key) || !fuzz::is_utf8(value)) continue;
    FUZZ_CHECK(object.contains(key) && object[key].is_string(), line);
  }
  for (const auto& [key, value] : object.items()) FUZZ_CHECK(value.is_string(), line);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto [topic, body] = fuzz::split_once(fuzz::text_of(data, size), '\0');
  const hubsim::Telemetry message = hubsim::parse_telemetry(topic, body);
  FUZZ_CHECK(message.body == body, topic);
  if (!topic.starts_with("devices/")) FUZZ_CHECK(message.device_id.empty() && message.properties.empty(), topic);

  const std::string text = hubsim::text_line(message);
  FUZZ_CHECK(text.find('\n') == std::string::npos, text);
  // Nor anything else that starts a line or hides what follows: control characters (C1 and NEL
  // among them) and the Unicode line and paragraph separators; bytes that are not UTF-8 are escaped.
  for (const unsigned char c : text) FUZZ_CHECK(c >= 0x20 && c != 0x7F, text);
  FUZZ_CHECK(fuzz::is_utf8(text), text);
  for (std::size_t at = text.find('\xC2'); at != std::string::npos; at = text.find('\xC2', at + 1))
    FUZZ_CHECK(static_cast<unsigned char>(text[at + 1]) > 0x9F, text);
  for (const char* separator : {"\xE2\x80\xA8", "\xE2\x80\xA9"})
    FUZZ_CHECK(text.find(separator) == std::string::npos, text);

  const std::string line = hubsim::json_line(message, "2023-11-14T22:13:20Z");
  FUZZ_CHECK(line.find('\n') == std::string::npos, line);
  const ordered_json parsed = ordered_json::parse(line, nullptr, false);
  FUZZ_CHECK(!parsed.is_discarded() && parsed.is_object(), line);
  FUZZ_CHECK(parsed.contains("deviceId") && parsed["deviceId"].is_string(), line);
  if (fuzz::is_utf8(message.device_id)) FUZZ_CHECK(parsed["deviceId"] == message.device_id, line);
  FUZZ_CHECK(parsed.contains("body") && parsed["body"].is_string(), line);
  if (fuzz::is_utf8(message.body)) FUZZ_CHECK(parsed["body"] == message.body, line);
  FUZZ_CHECK(parsed.contains("systemProperties") && parsed.contains("applicationProperties"), line);
  check_properties(parsed["systemProperties"], message.system_properties, line);
  check_properties(parsed["applicationProperties"], message.properties, line);
  FUZZ_CHECK(parsed.contains("receivedTime") && parsed["receivedTime"] == "2023-11-14T22:13:20Z", line);
  return 0;
}
