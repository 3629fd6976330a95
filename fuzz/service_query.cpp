// A device query as a service program sends it (POST /devices/query), and a twin to run it over.
// The input is the query, a line end, and the twin's JSON (read with the hub's limits). A text that
// does not parse is refused at a place inside it; one that parses is read the same way again, and
// its answer holds only what the twins hold.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "fuzz_support.h"
#include "json_input.h"
#include "query.h"
#include "twin.h"

namespace {

namespace service_query_api = hubsim::service_api;

// Twins of the usual form, beside the one the input brings.
std::vector<nlohmann::ordered_json> service_query_twins() {
  return {nlohmann::ordered_json::parse(R"({"deviceId":"alpha","status":"enabled","connectionState":"Connected",
              "tags":{"room":"A12","floor":2},"properties":{"desired":{"rate":5,"$version":3},
              "reported":{"temp":21.5,"ok":true,"note":null,"$version":4}}})"),
          nlohmann::ordered_json::parse(R"({"deviceId":"beta","status":"disabled","connectionState":"Disconnected",
              "tags":{},"properties":{"desired":{"$version":1},"reported":{"temp":"warm","$version":1}}})")};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto [query_text, twin_text] = fuzz::split_once(fuzz::text_of(data, size), '\n');
  const service_query_api::QueryParse parse = service_query_api::parse_query(query_text);
  if (!parse.query) {
    FUZZ_CHECK(parse.position <= query_text.size() && !parse.problem.empty(), query_text);
    return 0;
  }
  FUZZ_CHECK(query_text.size() <= service_query_api::max_query_length && parse.problem.empty(), query_text);

  std::vector<nlohmann::ordered_json> twins = service_query_twins();
  const hubsim::JsonInput twin = hubsim::parse_json(twin_text, hubsim::patch_rules);
  if (twin.value) twins.push_back(*twin.value);

  const std::vector<nlohmann::ordered_json> items = service_query_api::run_query(*parse.query, twins);
  std::size_t selected = 0;
  for (const nlohmann::ordered_json& each : twins) selected += service_query_api::query_selects(*parse.query, each);
  switch (parse.query->selection) {
    case service_query_api::Query::Selection::count:
      FUZZ_CHECK(items.size() == 1 && items[0].size() == 1 && items[0].front() == selected, query_text);
      break;
    case service_query_api::Query::Selection::whole_twins:
      FUZZ_CHECK(items.size() == selected, query_text);
      for (const nlohmann::ordered_json& item : items) {
        bool found = false;
        for (const nlohmann::ordered_json& each : twins) found = found || item == each;
        FUZZ_CHECK(found, query_text);
      }
      break;
    case service_query_api::Query::Selection::fields:
      FUZZ_CHECK(items.size() == selected, query_text);
      for (const nlohmann::ordered_json& item : items) {
        FUZZ_CHECK(item.is_object() && item.size() <= parse.query->fields.size(), query_text);
      }
      break;
  }
  return 0;
}
