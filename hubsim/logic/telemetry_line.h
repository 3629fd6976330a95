// What the monitor prints for one telemetry message: a line for people or a JSON object.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace hubsim {

using Properties = std::vector<std::pair<std::string, std::string>>;  // decoded, in the order sent

struct Telemetry {
  std::string device_id;
  Properties system_properties;  // named as the service names them where messages are read
  Properties properties;         // application properties
  std::string body;
};

// The name the service gives a system property that travels in the topic as "$.{short}" (ct ->
// contentType, mid -> messageId, ...); empty for a short name it does not know.
std::string system_property_name(const std::string& short_name);

// Splits "devices/{id}/messages/events/{k=v&k=v}" and decodes the properties: a known "$.xx" key
// is a system property, any other key an application property. A property whose escapes are
// malformed keeps its text as sent.
Telemetry parse_telemetry(const std::string& topic, std::string body);

// Length of the multi-byte UTF-8 sequence starting at text[at], and its code point; 0 when none
// starts there (an ASCII byte, a stray continuation, an overlong form, a surrogate, a code point
// past U+10FFFF, a sequence cut short).
std::size_t utf8_sequence(std::string_view text, std::size_t at, char32_t& code_point);

// DEVICE_ID [system properties] {"key": "value", ...} BODY on one line; the system properties
// ("contentType": "...", ...) only when the message has any. Control characters, line and
// paragraph separators, backslashes and bytes that are not UTF-8 appear escaped (\n, \r, \t, \\,
// \xHH, \u2028), so that no message can print a second line; quotes are escaped inside the
// brackets and braces.
std::string text_line(const Telemetry& message);

// {"deviceId": ..., "systemProperties": {...}, "applicationProperties": {...}, "body": ...,
// "receivedTime": ...} on one line; bytes that are not UTF-8 become U+FFFD. received_time is an
// ISO 8601 UTC time.
std::string json_line(const Telemetry& message, const std::string& received_time);

}  // namespace hubsim
