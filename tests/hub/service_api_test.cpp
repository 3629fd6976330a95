// Tables of the service API's own logic, without a server: the device query language (what it
// selects, what it answers, where it stops on a text that is not a query, its bounds).
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "query.h"
#include "table.h"

namespace {

using nlohmann::ordered_json;
namespace api = hubsim::service_api;

// ---- The query language ----

// Three twins that tell the cases apart: alpha has every field the queries read, beta has some of
// them with other types, gamma lacks most.
const std::vector<ordered_json> fleet = {
    ordered_json::parse(R"({"deviceId":"alpha","status":"enabled","connectionState":"Connected",
        "tags":{"room":"A12","floor":2,"team":{"name":"red"},"owner":"O'Neil"},
        "properties":{"desired":{"rate":5,"$version":3},
                      "reported":{"rate":5,"temp":21.5,"ok":true,"note":null,"$version":4}}})"),
    ordered_json::parse(R"({"deviceId":"beta","status":"disabled","connectionState":"Disconnected",
        "tags":{"room":"B3","floor":1},
        "properties":{"desired":{"rate":10,"$version":2},"reported":{"temp":"warm","$version":1}}})"),
    ordered_json::parse(R"({"deviceId":"gamma","status":"enabled","connectionState":"Disconnected","tags":{},
        "properties":{"desired":{"$version":1},"reported":{"temp":19,"$version":2}}})")};

std::vector<std::string> selected_ids(const api::Query& query) {
  std::vector<std::string> ids;
  for (const ordered_json& twin : fleet) {
    if (api::query_selects(query, twin)) ids.push_back(twin["deviceId"]);
  }
  return ids;
}

struct SelectCase : harness::Row {
  std::string query;
  std::vector<std::string> ids;  // the twins it selects
};

class QuerySelects : public ::testing::TestWithParam<SelectCase> {};

TEST_P(QuerySelects, TheTwinsItsConditionHoldsFor) {
  const SelectCase& row = GetParam();
  const api::QueryParse parse = api::parse_query(row.query);
  ASSERT_TRUE(parse.query) << parse.problem << " at " << parse.position;
  EXPECT_EQ(selected_ids(*parse.query), row.ids);
}

const std::string where = "SELECT * FROM devices WHERE ";

INSTANTIATE_TEST_SUITE_P(
    ServiceQuery, QuerySelects,
    ::testing::Values(
        SelectCase{"no_condition", "SELECT * FROM devices", {"alpha", "beta", "gamma"}},
        SelectCase{"keywords_in_any_case", "select * From DEVICES wHeRe status = 'enabled'", {"alpha", "gamma"}},
        SelectCase{"no_spaces_needed", "SELECT *\n FROM devices\tWHERE deviceId='gamma'", {"gamma"}},
        SelectCase{"equal", where + "deviceId = 'beta'", {"beta"}},
        SelectCase{"not_equal", where + "status != 'enabled'", {"beta"}},
        SelectCase{"not_equal_in_its_other_spelling", where + "status <> 'enabled'", {"beta"}},
        SelectCase{"less", where + "properties.desired.rate < 10", {"alpha"}},
        SelectCase{"greater", where + "properties.desired.rate > 5", {"beta"}},
        SelectCase{"less_or_equal", where + "properties.desired.rate <= 10", {"alpha", "beta"}},
        SelectCase{"greater_or_equal", where + "properties.desired.rate >= 10", {"beta"}},
        SelectCase{"connection_state", where + "connectionState = 'Connected'", {"alpha"}},
        // 21.5 against an integer; beta's "warm" is a string, which does not compare with a number.
        SelectCase{"integer_and_fraction_compare", where + "properties.reported.temp > 20", {"alpha"}},
        SelectCase{"exponent_equals_its_integer", where + "properties.desired.rate = 1e1", {"beta"}},
        SelectCase{"negative_number", where + "properties.reported.temp > -1", {"alpha", "gamma"}},
        SelectCase{"strings_in_byte_order", where + "tags.room < 'B'", {"alpha"}},
        SelectCase{"other_type_is_never_equal", where + "properties.reported.temp = '19'", {}},
        SelectCase{"other_type_is_never_unequal_either", where + "properties.reported.temp != 'warm'", {}},
        SelectCase{"missing_field_is_never_equal", where + "tags.floor = 1", {"beta"}},
        SelectCase{"missing_field_is_never_unequal", where + "tags.floor != 1", {"alpha"}},
        SelectCase{"not_of_a_missing_field_stays_undefined", where + "NOT tags.floor = 1", {"alpha"}},
        SelectCase{"undefined_or_true_holds", where + "tags.floor = 1 OR deviceId = 'gamma'", {"beta", "gamma"}},
        SelectCase{"nested_tag", where + "tags.team.name = 'red'", {"alpha"}},
        SelectCase{"a_part_of_a_plain_value_is_missing", where + "tags.room.name = 'A12'", {}},
        SelectCase{"version_of_a_section", where + "properties.desired.$version = 3", {"alpha"}},
        SelectCase{"boolean_literal", where + "properties.reported.ok = TRUE", {"alpha"}},
        SelectCase{"false_is_not_true", where + "properties.reported.ok = false", {}},
        SelectCase{"null_literal", where + "properties.reported.note = null", {"alpha"}},
        SelectCase{"escaped_quote_in_a_string", where + "tags.owner = 'O\\'Neil'", {"alpha"}},
        SelectCase{"literal_on_the_left", where + "'beta' = deviceId", {"beta"}},
        SelectCase{"field_against_field", where + "properties.desired.rate = properties.reported.rate", {"alpha"}},
        SelectCase{"in_a_list", where + "deviceId IN ['alpha', 'gamma', 'zeta']", {"alpha", "gamma"}},
        SelectCase{"in_takes_each_type_apart", where + "tags.floor IN ['2', 1]", {"beta"}},
        SelectCase{"in_an_empty_list", where + "deviceId IN []", {}},
        SelectCase{"is_defined", where + "IS_DEFINED(properties.reported.rate)", {"alpha"}},
        SelectCase{"is_defined_of_a_null", where + "is_defined(properties.reported.note)", {"alpha"}},
        SelectCase{"not_is_defined", where + "NOT IS_DEFINED(tags.room)", {"gamma"}},
        SelectCase{"and", where + "status = 'enabled' AND connectionState = 'Disconnected'", {"gamma"}},
        SelectCase{"or", where + "deviceId = 'alpha' OR deviceId = 'beta'", {"alpha", "beta"}},
        // NOT binds closer than AND: (NOT alpha) AND enabled, not NOT (alpha AND enabled).
        SelectCase{"not_before_and", where + "NOT deviceId = 'alpha' AND status = 'enabled'", {"gamma"}},
        // AND binds closer than OR: enabled OR (beta AND floor 2), not (enabled OR beta) AND floor 2.
        SelectCase{"and_before_or", where + "status = 'enabled' OR deviceId = 'beta' AND tags.floor = 2",
                   {"alpha", "gamma"}},
        SelectCase{"parentheses_first", where + "(status = 'enabled' OR deviceId = 'beta') AND tags.floor = 2",
                   {"alpha"}},
        SelectCase{"not_of_parentheses", where + "NOT (deviceId = 'alpha' OR deviceId = 'beta')", {"gamma"}},
        SelectCase{"not_twice", where + "NOT NOT deviceId = 'beta'", {"beta"}},
        SelectCase{"long_chain", where + "deviceId = 'x'" + [] {
                     std::string more;
                     for (int i = 0; i < 400; ++i) more += " OR deviceId = 'x'";
                     return more;
                   }() + " OR deviceId = 'gamma'",
                   {"gamma"}}),
    harness::RowName());

struct AnswerCase : harness::Row {
  std::string query;
  std::string items;  // the answer's items as JSON
};

class QueryAnswers : public ::testing::TestWithParam<AnswerCase> {};

TEST_P(QueryAnswers, TheSelectedFieldsOrTheCount) {
  const AnswerCase& row = GetParam();
  const api::QueryParse parse = api::parse_query(row.query);
  ASSERT_TRUE(parse.query) << parse.problem << " at " << parse.position;
  const std::vector<ordered_json> items = api::run_query(*parse.query, fleet);
  EXPECT_EQ(ordered_json(items), ordered_json::parse(row.items));
}

INSTANTIATE_TEST_SUITE_P(
    ServiceQuery, QueryAnswers,
    ::testing::Values(
        AnswerCase{"fields_by_their_last_name", "SELECT deviceId, tags.room FROM devices WHERE status = 'enabled'",
                   R"([{"deviceId":"alpha","room":"A12"},{"deviceId":"gamma"}])"},
        AnswerCase{"fields_by_their_as_name",
                   "SELECT deviceId AS id, properties.reported.temp AS t FROM devices WHERE deviceId = 'beta'",
                   R"([{"id":"beta","t":"warm"}])"},
        AnswerCase{"a_whole_section", "SELECT tags FROM devices WHERE deviceId = 'beta'",
                   R"([{"tags":{"room":"B3","floor":1}}])"},
        AnswerCase{"count", "SELECT COUNT() AS total FROM devices WHERE status = 'enabled'", R"([{"total":2}])"},
        AnswerCase{"count_of_none", "select count() as numberOfDevices from devices where deviceId = 'zeta'",
                   R"([{"numberOfDevices":0}])"},
        AnswerCase{"nothing_selected", "SELECT deviceId FROM devices WHERE deviceId = 'zeta'", "[]"}),
    harness::RowName());

TEST(ServiceQuery, StarAnswersEachSelectedTwinWhole) {
  const api::QueryParse parse = api::parse_query(where + "deviceId = 'alpha' OR deviceId = 'gamma'");
  ASSERT_TRUE(parse.query);
  EXPECT_EQ(api::run_query(*parse.query, fleet), (std::vector<ordered_json>{fleet[0], fleet[2]}));
}

struct ErrorCase : harness::Row {
  std::string query;
  std::string rest;     // the text from where reading stopped
  std::string problem;  // part of what is said about it
};

class QueryErrors : public ::testing::TestWithParam<ErrorCase> {};

TEST_P(QueryErrors, AreRefusedWhereReadingStopped) {
  const ErrorCase& row = GetParam();
  const api::QueryParse parse = api::parse_query(row.query);
  ASSERT_FALSE(parse.query);
  ASSERT_LE(parse.position, row.query.size());
  EXPECT_EQ(row.query.substr(parse.position), row.rest) << parse.problem;
  EXPECT_NE(parse.problem.find(row.problem), std::string::npos) << parse.problem;
}

INSTANTIATE_TEST_SUITE_P(
    ServiceQuery, QueryErrors,
    ::testing::Values(
        ErrorCase{"empty", "", "", "SELECT expected"},
        ErrorCase{"no_from", "SELECT *", "", "FROM expected"},
        ErrorCase{"another_collection", "SELECT * FROM devices.modules", ".modules", "end of the query expected"},
        ErrorCase{"not_devices", "SELECT * FROM jobs", "jobs", "devices expected"},
        ErrorCase{"text_after_the_query", "SELECT * FROM devices garbage", "garbage", "end of the query expected"},
        ErrorCase{"star_and_a_field", "SELECT *, deviceId FROM devices", ", deviceId FROM devices", "FROM expected"},
        ErrorCase{"count_without_a_name", "SELECT COUNT() FROM devices", "FROM devices", "AS expected"},
        ErrorCase{"count_with_an_argument", "SELECT COUNT(deviceId) AS n FROM devices", "deviceId) AS n FROM devices",
                  "')' expected"},
        ErrorCase{"two_fields_of_one_name", "SELECT tags.room, properties.reported.room FROM devices",
                  "properties.reported.room FROM devices", "a second field named room"},
        ErrorCase{"unknown_field", where + "name = 'x'", "name = 'x'", "unknown field name"},
        ErrorCase{"field_names_keep_their_case", where + "DeviceId = 'x'", "DeviceId = 'x'", "unknown field"},
        ErrorCase{"properties_of_neither_side", where + "properties.other.x = 1", "other.x = 1", "desired or reported"},
        ErrorCase{"properties_alone", where + "properties = 1", "= 1", "'.' expected"},
        ErrorCase{"parts_of_a_device_id", "SELECT deviceId.x FROM devices", ".x FROM devices", "has no parts"},
        ErrorCase{"a_part_that_is_no_name", where + "tags.5 = 1", "5 = 1", "a name expected"},
        ErrorCase{"double_quoted_string", where + "deviceId = \"a\"", "\"a\"", "unexpected character"},
        ErrorCase{"string_without_its_end", where + "deviceId = 'abc", "'abc", "closing quote"},
        ErrorCase{"string_ending_in_a_backslash", where + "deviceId = 'abc\\", "'abc\\", "closing quote"},
        ErrorCase{"unknown_escape", where + "deviceId = 'a\\nb'", "\\nb'", "unknown escape"},
        ErrorCase{"number_running_into_a_name", where + "tags.floor = 2x", "x", "runs into a name"},
        ErrorCase{"number_out_of_range", where + "tags.floor = 1e999", "1e999", "out of range"},
        ErrorCase{"fraction_without_digits", where + "tags.floor = 1.", "", "digits expected"},
        ErrorCase{"a_minus_alone", where + "tags.floor = -x", "-x", "unexpected character"},
        ErrorCase{"double_equals", where + "deviceId == 'a'", "= 'a'", "a string, number, true, false or null"},
        ErrorCase{"exclamation_alone", where + "deviceId ! 'a'", "! 'a'", "unexpected character"},
        ErrorCase{"no_comparison", where + "deviceId", "", "a comparison or IN expected"},
        ErrorCase{"a_literal_alone", where + "true", "", "a comparison or IN expected"},
        ErrorCase{"no_condition_after_where", "SELECT * FROM devices WHERE", "", "expected"},
        ErrorCase{"and_without_its_right_side", where + "deviceId = 'a' AND", "", "expected"},
        ErrorCase{"or_twice", where + "deviceId = 'a' OR OR deviceId = 'b'", "OR deviceId = 'b'", "unknown field OR"},
        ErrorCase{"parenthesis_left_open", where + "(deviceId = 'a'", "", "')' expected"},
        ErrorCase{"parenthesis_closed_twice", where + "deviceId = 'a')", ")", "end of the query expected"},
        ErrorCase{"in_with_parentheses", where + "deviceId IN ('a')", "('a')", "'[' expected"},
        ErrorCase{"in_with_a_field", where + "deviceId IN [status]", "status]", "a string, number"},
        ErrorCase{"in_without_its_end", where + "deviceId IN ['a',", "", "a string, number"},
        ErrorCase{"is_defined_of_a_literal", where + "IS_DEFINED('x')", "'x')", "a field expected"},
        ErrorCase{"function_of_another_name", where + "STARTSWITH(deviceId, 'a')", "STARTSWITH(deviceId, 'a')",
                  "unknown field"}),
    harness::RowName());

// ---- Its bounds ----

// A query of exactly `length` bytes, padded inside its string.
std::string query_of_length(std::size_t length) {
  const std::string start = where + "deviceId = '";
  return start + std::string(length - start.size() - 1, 'x') + "'";
}

TEST(ServiceQuery, IsReadUpToItsLengthAndRefusedPastIt) {
  for (const std::size_t length : {api::max_query_length - 1, api::max_query_length}) {
    const std::string text = query_of_length(length);
    ASSERT_EQ(text.size(), length);
    EXPECT_TRUE(api::parse_query(text).query) << length;
  }
  const api::QueryParse over = api::parse_query(query_of_length(api::max_query_length + 1));
  EXPECT_FALSE(over.query);
  EXPECT_EQ(over.position, api::max_query_length);
  EXPECT_NE(over.problem.find("longer than 8192"), std::string::npos) << over.problem;
}

std::string repeated(const std::string& text, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += text;
  return out;
}

struct NestingCase : harness::Row {
  std::string condition;
  bool accepted;
  std::string rest = {};  // where a refused one stopped
};

// An even number of NOTs selects beta, an odd one the others.
std::vector<std::string> selected_under_nots(int nots) {
  return nots % 2 == 0 ? std::vector<std::string>{"beta"} : std::vector<std::string>{"alpha", "gamma"};
}

class QueryNesting : public ::testing::TestWithParam<NestingCase> {};

TEST_P(QueryNesting, IsBoundedByParenthesesAndNotsAlike) {
  const NestingCase& row = GetParam();
  const std::string text = where + row.condition;
  const api::QueryParse parse = api::parse_query(text);
  ASSERT_EQ(parse.query.has_value(), row.accepted) << parse.problem;
  if (parse.query) {
    int nots = 0;
    for (std::size_t at = text.find("NOT"); at != std::string::npos; at = text.find("NOT", at + 1)) ++nots;
    EXPECT_EQ(selected_ids(*parse.query), selected_under_nots(nots));
  } else {
    EXPECT_EQ(text.substr(parse.position), row.rest);
    EXPECT_NE(parse.problem.find("nested deeper than 20"), std::string::npos) << parse.problem;
  }
}

const std::string beta = "deviceId = 'beta'";
std::string in_parentheses(int depth) { return repeated("(", depth) + beta + repeated(")", depth); }

INSTANTIATE_TEST_SUITE_P(
    ServiceQuery, QueryNesting,
    ::testing::Values(
        NestingCase{"parentheses_under_the_bound", in_parentheses(api::max_query_nesting - 1), true},
        NestingCase{"parentheses_at_the_bound", in_parentheses(api::max_query_nesting), true},
        NestingCase{"parentheses_over_the_bound", in_parentheses(api::max_query_nesting + 1), false,
                    "(" + beta + repeated(")", api::max_query_nesting + 1)},
        NestingCase{"nots_under_the_bound", repeated("NOT ", api::max_query_nesting - 1) + beta, true},
        NestingCase{"nots_at_the_bound", repeated("NOT ", api::max_query_nesting) + beta, true},
        NestingCase{"nots_over_the_bound", repeated("NOT ", api::max_query_nesting + 1) + beta, false,
                    "NOT " + beta},
        NestingCase{"both_at_the_bound", repeated("NOT (", api::max_query_nesting / 2) + beta +
                                             repeated(")", api::max_query_nesting / 2), true},
        NestingCase{"both_over_the_bound", "(" + repeated("NOT (", api::max_query_nesting / 2) + beta +
                                               repeated(")", api::max_query_nesting / 2 + 1), false,
                    "(" + beta + repeated(")", api::max_query_nesting / 2 + 1)}),
    harness::RowName());

}  // namespace
