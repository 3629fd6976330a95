// What the monitor prints for one telemetry message: a line for people or a JSON object.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace hubsim {

struct Telemetry {
  std::string device_id;
  std::vector<std::pair<std::string, std::string>> properties;  // decoded, in the order sent
  std::string body;
};

// Splits "devices/{id}/messages/events/{k=v&k=v}" and decodes the properties. A property whose
// escapes are malformed keeps its text as sent.
Telemetry parse_telemetry(const std::string& topic, std::string body);

// DEVICE_ID {"key": "value", ...} BODY on one line. Control characters, line and paragraph
// separators, backslashes and bytes that are not UTF-8 appear escaped (\n, \r, \t, \\, \xHH,
// \u2028), so that no message can print a second line; quotes are escaped inside the braces.
std::string text_line(const Telemetry& message);

// {"deviceId": ..., "applicationProperties": {...}, "body": ..., "receivedTime": ...} on one
// line; bytes that are not UTF-8 become U+FFFD. received_time is an ISO 8601 UTC time.
std::string json_line(const Telemetry& message, const std::string& received_time);

}  // namespace hubsim
