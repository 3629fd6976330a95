// "name=value&name=value" lists: a message's properties in its topic, a topic's query, the fields
// of a shared access signature and the parameters of a device's user name.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace hubcodec {

using PropertyList = std::vector<std::pair<std::string, std::string>>;

// Each name and value percent-encoded, joined with '=' and '&'; empty text for no properties.
std::string encode_properties(const PropertyList& properties);

// One part of a list as it stands (not decoded): the text before its first '=' and after it; a
// part without '=' has no value.
struct ListPart {
  std::string_view name;
  std::optional<std::string_view> value;
};

// The parts between the '&'s, in order; an empty text is one empty part.
std::vector<ListPart> split_list(std::string_view text);

// The value of the first part with this name (not decoded); nothing when there is none.
std::optional<std::string_view> list_value(std::string_view text, std::string_view name);

}  // namespace hubcodec
