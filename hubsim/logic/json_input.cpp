/*
 * Checks JSON against limits on size, nesting and property names, and reads typed fields out of
 * the result. Text is scanned as a stream of events first and built into a value only once that
 * scan passes, while a value that already exists is walked recursively under the same rules.
 * Failures come back as a status, a problem text or a fallback, not as exceptions.
 */
#include "json_input.h"

namespace hubsim {

namespace {

// Reads the SAX events of a text and stops at the first level or name beyond the rules, before
// any value is built.
class LimitCheck : public nlohmann::json_sax<nlohmann::ordered_json> {
 public:
  explicit LimitCheck(const JsonRules& rules) : rules_(rules) {}

  std::string problem;

  bool null() override { return true; }
  bool boolean(bool) override { return true; }
  bool number_integer(number_integer_t) override { return true; }
  bool number_unsigned(number_unsigned_t) override { return true; }
  bool number_float(number_float_t, const string_t&) override { return true; }
  bool string(string_t&) override { return true; }
  bool binary(binary_t&) override { return true; }
  bool start_object(std::size_t) override { return enter(); }
  bool end_object() override { return leave(); }
  bool start_array(std::size_t) override { return enter(); }
  bool end_array() override { return leave(); }
  // Returning false from a handler ends the scan, so the first bad name is the one reported.
  bool key(string_t& name) override {
    if (!rules_.property_names) return true;
    problem = property_name_problem(name);
    return problem.empty();
  }
  bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception&) override {
    problem = "not JSON (at byte " + std::to_string(position) + ")";
    syntax = true;
    return false;
  }

  // Tells malformed text from well-formed text that breaks a rule; both end in status 400.
  bool syntax = false;

 private:
  bool enter() {
    // With max_depth 2, "[[1]]" passes and the third bracket of "[[[" is refused. Scalars add no
    // level.
    if (++depth_ <= rules_.max_depth) return true;
    problem = "nested deeper than " + std::to_string(rules_.max_depth) + " levels";
    return false;
  }
  bool leave() {
    --depth_;
    return true;
  }

  // Held by reference: the rules must outlive the check.
  const JsonRules& rules_;
  int depth_ = 0;
};

std::string value_problem(const nlohmann::ordered_json& value, const JsonRules& rules, int depth) {
  if (!value.is_structured()) return "";
  // Tested before descending, so the recursion goes at most one level past the limit.
  if (depth > rules.max_depth) return "nested deeper than " + std::to_string(rules.max_depth) + " levels";
  for (const auto& [name, child] : value.items()) {
    // For an array, items() gives the indexes as names, which the name rule must not judge.
    if (rules.property_names && value.is_object()) {
      std::string problem = property_name_problem(name);
      if (!problem.empty()) return problem;
    }
    std::string problem = value_problem(child, rules, depth + 1);
    if (!problem.empty()) return problem;
  }
  return "";
}

}  // namespace

std::string property_name_problem(const std::string& name) {
  if (name.empty()) return "an empty property name";
  // Unsigned, so that the bytes of UTF-8 letters, 0x80 and above, don't turn negative and count as
  // control characters.
  for (const unsigned char c : name) {
    if (c == '.' || c == '$' || c == ' ' || c < 0x20 || c == 0x7F) return "property name '" + name + "' is not allowed";
  }
  return "";
}

JsonInput parse_json(std::string_view text, const JsonRules& rules) {
  JsonInput input;
  if (text.size() > rules.max_size) {
    input.status = 413;
    input.problem = "over " + std::to_string(rules.max_size) + " bytes";
    return input;
  }
  LimitCheck check(rules);
  bool accepted = false;
  try {
    accepted = nlohmann::ordered_json::sax_parse(text, &check) && check.problem.empty();
  } catch (const std::exception& error) {
    check.problem = std::string("not JSON (") + error.what() + ")";
    check.syntax = true;
  }
  if (!accepted) {
    input.status = 400;
    // Stays false when a depth or name rule stopped the scan, so a caller can tell the two apart.
    input.not_json = check.syntax || check.problem.empty();
    input.problem = check.problem.empty() ? "not JSON" : check.problem;
    return input;
  }
  // With exceptions off, a failed parse yields a discarded value, tested next.
  nlohmann::ordered_json value = nlohmann::ordered_json::parse(text, nullptr, false);
  if (value.is_discarded()) {
    input.status = 400;
    input.not_json = true;
    input.problem = "not JSON";
    return input;
  }
  input.value = std::move(value);
  return input;
}

std::string json_value_problem(const nlohmann::ordered_json& value, const JsonRules& rules) {
  return value_problem(value, rules, 1);
}

// A value of another type counts as absent, as does a field of something that isn't an object.
std::string text_of(const nlohmann::ordered_json& object, const std::string& name, const std::string& absent) {
  if (!object.is_object()) return absent;
  const auto found = object.find(name);
  return found != object.end() && found->is_string() ? found->get<std::string>() : absent;
}

bool flag_of(const nlohmann::ordered_json& object, const std::string& name) {
  if (!object.is_object()) return false;
  const auto found = object.find(name);
  // Only a JSON true counts; 1 or "true" gives false.
  return found != object.end() && found->is_boolean() && found->get<bool>();
}

WholeNumber whole_number(const nlohmann::ordered_json& value, std::int64_t low, std::int64_t high) {
  std::int64_t number = 0;
  // Comes first because is_number_integer() also holds for unsigned values.
  if (value.is_number_unsigned()) {
    const std::uint64_t given = value.get<std::uint64_t>();
    // A negative high is caught before the cast, which would turn -1 into the largest unsigned
    // number and admit everything. Past this line the value fits a signed 64-bit integer.
    if (high < 0 || given > static_cast<std::uint64_t>(high)) return {std::nullopt, "out of range"};
    number = static_cast<std::int64_t>(given);
  } else if (value.is_number_integer()) {
    number = value.get<std::int64_t>();
  } else if (value.is_number()) {
    // Goes by the stored type, so 5.0 is refused too.
    return {std::nullopt, "not a whole number"};
  } else {
    return {std::nullopt, "not a number"};
  }
  if (number < low || number > high) return {std::nullopt, "out of range"};
  return {number, ""};
}

WholeNumber whole_number_field(const nlohmann::ordered_json& object, const std::string& name, std::int64_t low,
                               std::int64_t high) {
  if (!object.is_object()) return {std::nullopt, "not an object"};
  const auto found = object.find(name);
  if (found == object.end()) return {std::nullopt, "missing"};
  return whole_number(*found, low, high);
}

}  // namespace hubsim
