// Every JSON text the hub takes from outside, read with limits: the input is the text, read under
// each of the hub's rule sets. A text accepted is within the rules as a value too, and its dump
// reads back to the same value; a text refused for its depth or names is refused as a value too,
// and one refused as no JSON at all is none.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "fuzz_support.h"
#include "json_input.h"
#include "methods.h"
#include "owner.h"
#include "twin.h"

namespace {

using nlohmann::ordered_json;

// Beside the hub's own sets, a small one whose limits short inputs reach.
constexpr hubsim::JsonRules small_rules{1024, 3, true};

void check(const std::string& text, const hubsim::JsonRules& rules) {
  const hubsim::JsonInput input = hubsim::parse_json(text, rules);
  if (input.value) {
    FUZZ_CHECK(input.status == 0 && input.problem.empty() && text.size() <= rules.max_size, input.problem);
    const std::string problem = hubsim::json_value_problem(*input.value, rules);
    FUZZ_CHECK(problem.empty(), problem);
    const std::string dumped = input.value->dump();
    // A dump can be longer than the text (1e3 is 1000.0): the same rules but for the size.
    const hubsim::JsonRules same_rules{std::max(rules.max_size, dumped.size()), rules.max_depth, rules.property_names};
    const hubsim::JsonInput again = hubsim::parse_json(dumped, same_rules);
    FUZZ_CHECK(again.value && *again.value == *input.value, dumped);
    FUZZ_CHECK(again.value->dump() == dumped, dumped);
    return;
  }
  FUZZ_CHECK(input.status == 400 || input.status == 413, input.problem);
  FUZZ_CHECK(!input.problem.empty(), text);
  if (input.status == 413) {
    FUZZ_CHECK(text.size() > rules.max_size, input.problem);
  } else if (input.not_json) {
    FUZZ_CHECK(!ordered_json::accept(text), input.problem);
  } else if (text.size() <= 16 * 1024) {
    // Built without limits (it is short), the value breaks the rules too.
    const ordered_json value = ordered_json::parse(text, nullptr, false);
    if (!value.is_discarded()) FUZZ_CHECK(!hubsim::json_value_problem(value, rules).empty(), input.problem);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text = fuzz::text_of(data, size);
  for (const hubsim::JsonRules& rules :
       {hubsim::patch_rules, hubsim::method_payload_rules, hubsim::owner_request_rules, small_rules})
    check(text, rules);
  return 0;
}
