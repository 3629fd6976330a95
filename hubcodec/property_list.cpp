/*
 * Writes property lists encoded, but splits them without decoding, so an escaped '&' or '=' cannot
 * be mistaken for a separator.
 */
#include "hubcodec/property_list.h"

#include "hubcodec/percent.h"

namespace hubcodec {

std::string encode_properties(const PropertyList& properties) {
  std::string out;
  for (const auto& [name, value] : properties) {
    if (!out.empty()) out += '&';
    out += percent_encode(name);
    out += '=';
    out += percent_encode(value);
  }
  return out;
}

// The parts are views into text and are valid only as long as its characters are. "a=1&b" gives a
// with value 1 and b without one.
std::vector<ListPart> split_list(std::string_view text) {
  std::vector<ListPart> parts;
  while (true) {
    const std::size_t end = text.find('&');
    const std::string_view part = text.substr(0, end);
    const std::size_t equals = part.find('=');
    if (equals == std::string_view::npos) parts.push_back({part, std::nullopt});
    else parts.push_back({part.substr(0, equals), part.substr(equals + 1)});
    if (end == std::string_view::npos) return parts;
    text.remove_prefix(end + 1);
  }
}

std::optional<std::string_view> list_value(std::string_view text, std::string_view name) {
  for (const ListPart& part : split_list(text)) {
    // A part without '=' is passed over: in "a&a=2" the value of a is 2.
    if (part.name == name && part.value) return part.value;
  }
  return std::nullopt;
}

}  // namespace hubcodec
