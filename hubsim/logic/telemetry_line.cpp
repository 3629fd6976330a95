/*
 * Turns a telemetry message's topic and body into a Telemetry value, and writes such a value as a
 * line of text or of JSON. parse_telemetry takes the device id and the property list from the
 * topic, decodes each name and value, and sorts them into system and application properties by
 * what system_property_name knows. text_line and json_line both start from that result and do not
 * depend on each other. The text form relies on escaped to keep a message on one line, the JSON
 * form on the library's own escaping.
 */
#include "telemetry_line.h"

#include <cstdio>

#include <nlohmann/json.hpp>

#include "hubcodec/hex.h"
#include "hubcodec/percent.h"
#include "hubcodec/property_list.h"

namespace hubsim {

namespace {

// Text that percent_decode gives nothing for is kept as it came, so a malformed property is still
// shown.
std::string decoded(std::string_view text) {
  std::optional<std::string> plain = hubcodec::percent_decode(text);
  return plain ? *plain : std::string(text);
}

// A backslash is doubled even outside quotes: a sender's own backslash followed by n comes out as
// \\n and cannot be taken for a line end, which is \n.
std::string escaped(const std::string& text, bool in_quotes) {
  std::string out;
  char escape[8];
  for (std::size_t at = 0; at < text.size();) {
    const auto c = static_cast<unsigned char>(text[at]);
    if (c == '\\' || (in_quotes && c == '"')) {
      out += '\\';
      out += static_cast<char>(c);
      ++at;
    } else if (c == '\n' || c == '\r' || c == '\t') {
      out += c == '\n' ? "\\n" : c == '\r' ? "\\r" : "\\t";
      ++at;
    } else if (c < 0x20 || c == 0x7F) {
      out += "\\x";
      hubcodec::append_hex(out, c, hubcodec::HexLetters::upper);
      ++at;
    } else if (c < 0x80) {
      out += static_cast<char>(c);
      ++at;
    } else {
      char32_t code_point = 0;
      const std::size_t length = utf8_sequence(text, at, code_point);
      // Only the one bad byte is passed over, so the next is tried afresh: C3 41 gives \xC3, then
      // A.
      if (length == 0) {
        out += "\\x";
        hubcodec::append_hex(out, c, hubcodec::HexLetters::upper);
        ++at;
      } else if (code_point <= 0x9F || code_point == 0x2028 || code_point == 0x2029) {
        // C1 controls (NEL among them) and the Unicode line and paragraph separators.
        std::snprintf(escape, sizeof escape, "\\u%04X", static_cast<unsigned>(code_point));
        out += escape;
        at += length;
      } else {
        out.append(text, at, length);
        at += length;
      }
    }
  }
  return out;
}

// "key": "value", ... with quotes and backslashes escaped.
std::string quoted_pairs(const Properties& properties) {
  std::string text;
  for (std::size_t i = 0; i < properties.size(); ++i) {
    if (i > 0) text += ", ";
    text += '"' + escaped(properties[i].first, true) + "\": \"" + escaped(properties[i].second, true) + '"';
  }
  return text;
}

nlohmann::ordered_json object_of(const Properties& properties) {
  nlohmann::ordered_json object = nlohmann::ordered_json::object();
  // A repeated key keeps its last value here, while the text line shows every pair.
  for (const auto& [key, value] : properties) object[key] = value;
  return object;
}

}  // namespace

// Gives the sequence's length in bytes, or 0 when it is malformed, cut short or plain ASCII;
// code_point means something only when the length is not 0. `at` must lie inside the text. E2 82
// AC starts from 2, becomes 0x82, then 0x20AC, length 3.
std::size_t utf8_sequence(std::string_view text, std::size_t at, char32_t& code_point) {
  const auto lead = static_cast<unsigned char>(text[at]);
  std::size_t length = 0;
  char32_t minimum = 0;
  if (lead >= 0xC2 && lead <= 0xDF) length = 2, minimum = 0x80, code_point = lead & 0x1F;
  else if (lead >= 0xE0 && lead <= 0xEF) length = 3, minimum = 0x800, code_point = lead & 0x0F;
  else if (lead >= 0xF0 && lead <= 0xF4) length = 4, minimum = 0x10000, code_point = lead & 0x07;
  else return 0;
  if (at + length > text.size()) return 0;
  for (std::size_t i = 1; i < length; ++i) {
    const auto next = static_cast<unsigned char>(text[at + i]);
    if ((next & 0xC0) != 0x80) return 0;
    code_point = (code_point << 6) | (next & 0x3F);
  }
  const bool surrogate = code_point >= 0xD800 && code_point <= 0xDFFF;
  // The minimum rejects overlong forms: E0 80 80 would decode to 0, below 0x800.
  if (code_point < minimum || code_point > 0x10FFFF || surrogate) return 0;
  return length;
}


std::string system_property_name(const std::string& short_name) {
  static const std::pair<const char*, const char*> names[] = {
      {"mid", "messageId"},
      {"cid", "correlationId"},
      {"uid", "userId"},
      {"to", "to"},
      {"ct", "contentType"},
      {"ce", "contentEncoding"},
      {"exp", "absoluteExpiryTime"},
      {"ctime", "creationTimeUtc"},
      {"ifid", "interfaceId"},
      {"sub", "componentName"},
      {"on", "outputName"},
      {"schema", "dataSchema"},
  };
  for (const auto& [from, to] : names) {
    if (short_name == from) return to;
  }
  return "";
}

// A topic of another shape gives a message with its body alone, the device id left empty.
Telemetry parse_telemetry(const std::string& topic, std::string body) {
  Telemetry message;
  message.body = std::move(body);
  const std::string prefix = "devices/";
  const std::size_t id_end = topic.find('/', prefix.size());
  if (!topic.starts_with(prefix) || id_end == std::string::npos) return message;
  message.device_id = topic.substr(prefix.size(), id_end - prefix.size());
  const std::string list = topic.substr(topic.rfind('/') + 1);
  for (const hubcodec::ListPart& part : hubcodec::split_list(list)) {
    if (part.name.empty() && !part.value) continue;
    std::string key = decoded(part.name);
    std::string value = part.value ? decoded(*part.value) : "";
    // The prefix is tested after decoding, so %24.mid counts as $.mid. An unknown $. name stays an
    // application property under its full key.
    const std::string system_name = key.starts_with("$.") ? system_property_name(key.substr(2)) : "";
    if (system_name.empty()) message.properties.emplace_back(std::move(key), std::move(value));
    else message.system_properties.emplace_back(system_name, std::move(value));
  }
  return message;
}

std::string text_line(const Telemetry& message) {
  std::string line = escaped(message.device_id, false) + " ";
  // A device id never holds '[' and the application properties always follow in braces, so the
  // brackets cannot be mistaken for anything else.
  if (!message.system_properties.empty()) line += "[" + quoted_pairs(message.system_properties) + "] ";
  return line + "{" + quoted_pairs(message.properties) + "} " + escaped(message.body, false);
}

std::string json_line(const Telemetry& message, const std::string& received_time) {
  const nlohmann::ordered_json object = {
      {"deviceId", message.device_id},
      {"systemProperties", object_of(message.system_properties)},
      {"applicationProperties", object_of(message.properties)},
      {"body", message.body},
      {"receivedTime", received_time},
  };
  // Bytes that are not UTF-8 become U+FFFD; the default handler would throw on a binary body.
  return object.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace hubsim
