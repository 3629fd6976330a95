// Every JSON text the hub reads from outside (device payloads, method answers, the owner's
// requests, the registry, twin and message files) is parsed here, with limits checked while it is
// read: its size, its nesting (arrays and objects alike) and, for property documents, the names at
// every level. Copying, comparing and printing a JSON value recurse, so the hub never holds a value
// whose depth was not checked.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace hubsim {

struct JsonRules {
  std::size_t max_size;  // bytes of text
  int max_depth;         // arrays and objects, the outermost one is level 1
  // Twin properties: every name (at every level, inside arrays too) must be one the cloud hub takes.
  bool property_names = false;
};

struct JsonInput {
  std::optional<nlohmann::ordered_json> value;  // set when the text is acceptable
  int status = 0;                               // otherwise 413 (over the size) or 400
  bool not_json = false;                        // 400 because the text is no JSON at all
  std::string problem;                          // and why, for the log and the answer
};

// The cloud hub's twin limit: 10 levels of nesting.
constexpr int max_property_depth = 10;

JsonInput parse_json(std::string_view text, const JsonRules& rules);

// Why the cloud hub refuses a property name (empty when it takes it): empty, or holding '.', '$',
// a space or a control character.
std::string property_name_problem(const std::string& name);

// Why a value does not keep the rules' depth and names (empty when it does); for a value that was
// itself parsed with limits (a part of an owner's request). Recurses at most as deep as its value.
std::string json_value_problem(const nlohmann::ordered_json& value, const JsonRules& rules);

// A whole number read from outside JSON, or why there is none. JSON's numbers come as integers
// of either sign, beyond 64 bits or with a fraction (then as doubles); converting any of those to
// an integer it does not fit, or a string or a null to a number, is undefined or throws. So a
// number from outside is read only through these, into the range its use allows.
struct WholeNumber {
  std::optional<std::int64_t> value;  // set when the value is an integer within the range
  std::string problem;                // otherwise why not: "missing", "not a whole number", ...
};

// A text field of an object read from outside, or `absent` where it has none that is a text.
std::string text_of(const nlohmann::ordered_json& object, const std::string& name, const std::string& absent);

// A flag of an object read from outside: false where it has none that is a boolean.
bool flag_of(const nlohmann::ordered_json& object, const std::string& name);

// `value` as an integer in [low, high].
WholeNumber whole_number(const nlohmann::ordered_json& value, std::int64_t low, std::int64_t high);

// The field `name` of `object` as an integer in [low, high] (a value that is no object has none).
WholeNumber whole_number_field(const nlohmann::ordered_json& object, const std::string& name, std::int64_t low,
                               std::int64_t high);

}  // namespace hubsim
