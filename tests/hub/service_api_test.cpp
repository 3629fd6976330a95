// Tables of the service API's own logic, without a server: the device query language (what it
// selects, what it answers, where it stops on a text that is not a query, its bounds), the
// policies, their keys and the check of a service token, the error bodies and entity tags, and
// the routes' bodies and paging headers as the server reads them.
#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "hubcodec/base64.h"
#include "hubsim_tables.h"
#include "query.h"
#include "service_auth.h"
#include "service_bodies.h"
#include "service_errors.h"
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

// Runs one parsed query over the three twins of the fleet and collects the ids of those it
// selects. The ids come out in fleet order, alpha, beta, gamma, and the callers compare whole
// vectors, so an expected list must keep that order too.
std::vector<std::string> selected_ids(const api::Query& query) {
  std::vector<std::string> ids;
  for (const ordered_json& twin : fleet) {
    // The JSON value converts to std::string here, which needs a string. The twin is const, so
    // looking up a key it lacks has no defined result: a twin added to the fleet must carry a
    // deviceId that is a string.
    if (api::query_selects(query, twin)) ids.push_back(twin["deviceId"]);
  }
  return ids;
}

// One row of the selection table. The first string of a row fills the harness::Row base, the rest
// the members below. Row names become test names, so they must differ within one table and hold
// only letters, digits and underscores, as gtest demands.
struct SelectCase : harness::Row {
  std::string query;
  std::vector<std::string> ids;  // the twins it selects
};

// Holds no state of its own. It exists because TEST_P takes its rows through a class derived from
// TestWithParam, and its name is the part of the test name that a filter can pick.
class QuerySelects : public ::testing::TestWithParam<SelectCase> {};

// Parses the row's text and then applies the condition twin by twin through query_selects.
// Projection and counting play no part here; QueryAnswers covers them through run_query.
TEST_P(QuerySelects, TheTwinsItsConditionHoldsFor) {
  const SelectCase& row = GetParam();
  const api::QueryParse parse = api::parse_query(row.query);
  // An assertion that ends the test, not an expectation, because the next line dereferences the
  // parsed query. On a refusal the message gives the problem and the position, which is enough to
  // see which token of the row was not accepted.
  ASSERT_TRUE(parse.query) << parse.problem << " at " << parse.position;
  EXPECT_EQ(selected_ids(*parse.query), row.ids);
}

// Ends in a space, so a condition can be appended as it is. Its 28 bytes also count towards the
// position of an error and towards the length limit of a query.
const std::string where = "SELECT * FROM devices WHERE ";

// The rows fix a logic of three values. A comparison with a missing field, or between different
// types, is neither true nor false, and only true selects. For NOT tags.floor = 1, alpha has floor
// 2, so false turns into true; beta has 1, so true turns into false; gamma has no floor, and NOT
// leaves that undefined. With OR, one true side is enough even when the other is undefined. A null
// is a value, so IS_DEFINED holds for it. Keywords match in any case, while strings compare byte
// by byte.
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
                     // Each repetition adds 18 bytes. The full text is 28 + 14 + 400 * 18 + 22 =
                     // 7264 bytes, below the 8192 a query may have; more than 451 repetitions
                     // would make this a row about length instead.
                     std::string more;
                     // None of these comparisons holds for a twin of the fleet, so gamma is
                     // selected only if the chain is evaluated up to its last link. It also shows
                     // that a flat chain of 401 ORs does not count as nesting, whose bound is 20.
                     for (int i = 0; i < 400; ++i) more += " OR deviceId = 'x'";
                     return more;
                   }() + " OR deviceId = 'gamma'",
                   {"gamma"}}),
    harness::RowName());

// One row of the answer table: a query and the complete list of items it must give over the whole
// fleet, written as JSON text so that a row can be read like a response.
struct AnswerCase : harness::Row {
  std::string query;
  std::string items;  // the answer's items as JSON
};

// Without state, like QuerySelects; it keeps the rows about the shape of an answer in a suite
// apart from those about the condition.
class QueryAnswers : public ::testing::TestWithParam<AnswerCase> {};

// Goes one step further than QuerySelects: run_query filters the fleet and then shapes each
// selected twin, or counts them, so one row checks the condition and the projection together.
TEST_P(QueryAnswers, TheSelectedFieldsOrTheCount) {
  const AnswerCase& row = GetParam();
  const api::QueryParse parse = api::parse_query(row.query);
  ASSERT_TRUE(parse.query) << parse.problem << " at " << parse.position;
  const std::vector<ordered_json> items = api::run_query(*parse.query, fleet);
  // The vector is turned into a JSON array so that both sides have one type. ordered_json keeps
  // objects as sequences, so the comparison also covers the order of fields: deviceId before room
  // is a different object from room before deviceId.
  EXPECT_EQ(ordered_json(items), ordered_json::parse(row.items));
}

// A field the twin lacks is left out of its item, not answered as null: gamma has no tags.room and
// gives just its deviceId. A nested field is named by its last part unless AS names it, so
// tags.room becomes room. COUNT() gives one item even when nothing matches, with the value 0,
// whereas a query for fields then gives an empty list.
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

// The suite name here equals the prefix of the tables above, so a filter of ServiceQuery* runs the
// plain tests and the tables alike.
TEST(ServiceQuery, StarAnswersEachSelectedTwinWhole) {
  const api::QueryParse parse = api::parse_query(where + "deviceId = 'alpha' OR deviceId = 'gamma'");
  ASSERT_TRUE(parse.query);
  // The twins must come back unchanged, including their $version fields. The extra parentheses
  // around the expected vector are needed because the preprocessor would otherwise split the
  // macro's arguments at the comma inside the braces.
  EXPECT_EQ(api::run_query(*parse.query, fleet), (std::vector<ordered_json>{fleet[0], fleet[2]}));
}

// One refused query. The place of the error is given as the remaining text instead of an offset,
// so a row stays right when the text before that place changes length, as it would if the shared
// start of the queries were edited.
struct ErrorCase : harness::Row {
  std::string query;
  // Empty when reading ran to the end of the query before the problem was known.
  std::string rest;     // the text from where reading stopped
  std::string problem;  // part of what is said about it
};

// Every row of this suite is a text that must not parse; accepted texts belong in QuerySelects or
// QueryAnswers.
class QueryErrors : public ::testing::TestWithParam<ErrorCase> {};

// Checks three things about a refusal: that no query is returned, that the position points to the
// token named by the row, and that the message contains the expected words. The message is matched
// in part, so its wording around those words may change.
TEST_P(QueryErrors, AreRefusedWhereReadingStopped) {
  const ErrorCase& row = GetParam();
  const api::QueryParse parse = api::parse_query(row.query);
  ASSERT_FALSE(parse.query);
  // Guards the substr below, which throws std::out_of_range for a position past the end. A
  // position equal to the size is allowed and gives an empty rest, as in the rows where the query
  // ends too early.
  ASSERT_LE(parse.position, row.query.size());
  EXPECT_EQ(row.query.substr(parse.position), row.rest) << parse.problem;
  EXPECT_NE(parse.problem.find(row.problem), std::string::npos) << parse.problem;
}

// The position is where the offending token starts, not always where the scan gave up: a string
// without its end is reported at its opening quote, an unknown escape at its backslash, and a
// number out of range at its first digit. Where a valid token ran into something else the position
// is after it: in 2x it is the x, and in == it is the second sign, because the first was taken as
// the operator and a value was expected next.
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
  // The fixed start is 40 bytes, 28 from the shared beginning and 12 from the field, the operator
  // and the opening quote.
  const std::string start = where + "deviceId = '";
  // The further 1 is the closing quote. For 8192 this gives 8192 - 40 - 1 = 8151 padding
  // characters. The length must be at least 41, since the subtraction is unsigned and a smaller
  // value would wrap to a huge count.
  return start + std::string(length - start.size() - 1, 'x') + "'";
}

// Tries one byte below the limit, the limit itself and one byte above it. The texts differ only in
// their padding, so the length alone can decide between accepted and refused.
TEST(ServiceQuery, IsReadUpToItsLengthAndRefusedPastIt) {
  for (const std::size_t length : {api::max_query_length - 1, api::max_query_length}) {
    const std::string text = query_of_length(length);
    // Checks the helper first: if the padding were off by one, the boundary rows would pass or
    // fail for the wrong length.
    ASSERT_EQ(text.size(), length);
    EXPECT_TRUE(api::parse_query(text).query) << length;
  }
  const api::QueryParse over = api::parse_query(query_of_length(api::max_query_length + 1));
  EXPECT_FALSE(over.query);
  // The position is the index of the first byte that is too many: a query of 8193 bytes is
  // reported at 8192, which is its last byte.
  EXPECT_EQ(over.position, api::max_query_length);
  // The number is spelled out here while the lengths come from the constant, so a change of
  // max_query_length shows up in this line and has to be made on purpose.
  EXPECT_NE(over.problem.find("longer than 8192"), std::string::npos) << over.problem;
}

// Joins the text to itself without a separator, so a caller that needs a space includes it in the
// text, as in "NOT ". Zero times gives an empty string.
std::string repeated(const std::string& text, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += text;
  return out;
}

// One row about depth. It holds only the condition; the test puts the shared start in front of it.
// An accepted row leaves out the rest, which is then not looked at.
struct NestingCase : harness::Row {
  std::string condition;
  bool accepted;
  std::string rest = {};  // where a refused one stopped
};

// An even number of NOTs selects beta, an odd one the others.
std::vector<std::string> selected_under_nots(int nots) {
  // This parity rule works because every twin of the fleet has a deviceId, so the inner comparison
  // is true or false and each NOT flips it. On a field that some twin lacks, NOT would leave the
  // result undefined and the rule would not hold.
  return nots % 2 == 0 ? std::vector<std::string>{"beta"} : std::vector<std::string>{"alpha", "gamma"};
}

// Kept apart from QuerySelects because its rows include refused texts as well, and because the
// expected twins are computed from the row instead of listed.
class QueryNesting : public ::testing::TestWithParam<NestingCase> {};

// Besides the bound itself it checks that deep nesting is still evaluated correctly: a parser that
// accepted 20 NOTs but lost one of them would select alpha and gamma instead of beta.
TEST_P(QueryNesting, IsBoundedByParenthesesAndNotsAlike) {
  const NestingCase& row = GetParam();
  const std::string text = where + row.condition;
  const api::QueryParse parse = api::parse_query(text);
  // Must end the test on a mismatch, since the branch below then reads either the query or the
  // error and only one of them has meaning.
  ASSERT_EQ(parse.query.has_value(), row.accepted) << parse.problem;
  if (parse.query) {
    int nots = 0;
    // Counts the NOTs in the text, so a row need not state them. The shared start and the beta
    // condition do not contain this word, so only those added by the row are counted. Starting
    // again at at + 1 makes the search move on.
    for (std::size_t at = text.find("NOT"); at != std::string::npos; at = text.find("NOT", at + 1)) ++nots;
    EXPECT_EQ(selected_ids(*parse.query), selected_under_nots(nots));
  } else {
    // A text refused for its depth is reported at the parenthesis or NOT that would open level 21,
    // not at the end or at the innermost condition.
    EXPECT_EQ(text.substr(parse.position), row.rest);
    EXPECT_NE(parse.problem.find("nested deeper than 20"), std::string::npos) << parse.problem;
  }
}

// The innermost condition of the nesting rows. It selects exactly one twin, so a lost or an extra
// negation changes the result visibly.
const std::string beta = "deviceId = 'beta'";
// Closes as many parentheses as it opens, so for a text made here only the depth can be the reason
// of a refusal.
std::string in_parentheses(int depth) { return repeated("(", depth) + beta + repeated(")", depth); }

// Parentheses and NOTs draw on one common count. Ten times "NOT (" is 20 levels and accepted, with
// ten NOTs, so beta is selected. One more parenthesis in front makes the last opening one the
// 21st, and the rest begins there, followed by the condition and all 11 closing ones. With 21 NOTs
// the rest begins at the last NOT. The mixed rows halve the bound, so they reach it exactly only
// while it is even.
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

// ---- The service connection string ----

struct ConnectionStringCase : harness::Row {
  // The complete connection string, whose parts are separated by semicolons. Values may contain an
  // equals sign themselves, as the padding of a Base64 key does.
  std::string text;
  bool accepted;
  // Empty by default so that refused rows can leave them out; the test reads them only when the
  // string is accepted.
  std::string host = {}, policy = {}, key = {};
};

// Shares its name with the parsed type in the service API's namespace, which is why that type is
// written with the api prefix in the body below.
class ServiceConnectionString : public ::testing::TestWithParam<ConnectionStringCase> {};

// The order of the parts is free, but each must be there exactly once with a value. The key is
// returned as its Base64 text, not as bytes, the form in which make_service_token takes it.
TEST_P(ServiceConnectionString, NeedsItsThreePartsOnce) {
  const ConnectionStringCase& row = GetParam();
  const std::optional<api::ServiceConnectionString> parsed = api::parse_service_connection_string(row.text);
  // Compares acceptance first and ends the test on a mismatch, so the block below runs only for
  // rows that give the expected parts.
  ASSERT_EQ(parsed.has_value(), row.accepted);
  if (parsed) {
    EXPECT_EQ(parsed->host, row.host);
    EXPECT_EQ(parsed->policy, row.policy);
    EXPECT_EQ(parsed->key, row.key);
  }
}

// The signatures written out further down were computed with this key, so another value here makes
// those fixed answers wrong, even though the tokens signed at run time would still pass.
const std::string owner_key = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=";  // bytes 0..31
// Differs from the owner key so that a token signed with the key of one policy but naming another
// can be told apart.
const std::string service_key = "ICEiIyQlJicoKSorLC0uLzAxMjM0NTY3ODk6Ozw9Pj8=";  // bytes 32..63

// The port remains part of the host, as in hub.local:8443. One separator at the very end is
// accepted, but an empty part between two separators is not. Part names are compared with their
// case, and a device string fails because it has no SharedAccessKeyName. The key must also be
// valid Base64, which is checked while parsing and not left until the first token is signed.
INSTANTIATE_TEST_SUITE_P(
    ServiceAuth, ServiceConnectionString,
    ::testing::Values(
        ConnectionStringCase{"as_printed", "HostName=hub.local;SharedAccessKeyName=iothubowner;SharedAccessKey=" + owner_key,
                             true, "hub.local", "iothubowner", owner_key},
        ConnectionStringCase{"in_another_order",
                             "SharedAccessKey=" + owner_key + ";SharedAccessKeyName=service;HostName=hub.local:8443",
                             true, "hub.local:8443", "service", owner_key},
        ConnectionStringCase{"with_a_last_separator",
                             "HostName=h;SharedAccessKeyName=service;SharedAccessKey=" + owner_key + ";", true, "h",
                             "service", owner_key},
        ConnectionStringCase{"without_the_host", "SharedAccessKeyName=service;SharedAccessKey=" + owner_key, false},
        ConnectionStringCase{"without_the_policy", "HostName=h;SharedAccessKey=" + owner_key, false},
        ConnectionStringCase{"without_the_key", "HostName=h;SharedAccessKeyName=service", false},
        ConnectionStringCase{"a_part_twice",
                             "HostName=h;HostName=i;SharedAccessKeyName=service;SharedAccessKey=" + owner_key, false},
        ConnectionStringCase{"a_device_string", "HostName=h;DeviceId=d;SharedAccessKey=" + owner_key, false},
        ConnectionStringCase{"names_in_another_case",
                             "hostname=h;SharedAccessKeyName=service;SharedAccessKey=" + owner_key, false},
        ConnectionStringCase{"an_empty_value", "HostName=;SharedAccessKeyName=service;SharedAccessKey=" + owner_key,
                             false},
        ConnectionStringCase{"an_empty_part",
                             "HostName=h;;SharedAccessKeyName=service;SharedAccessKey=" + owner_key, false},
        ConnectionStringCase{"a_key_that_is_no_base64", "HostName=h;SharedAccessKeyName=service;SharedAccessKey=abc",
                             false},
        ConnectionStringCase{"empty", "", false}),
    harness::RowName());

// ---- Service tokens ----

const std::vector<api::PolicyKeys> known_policies = {
    {"iothubowner", owner_key, "ICEiIyQlJicoKSorLC0uLzAxMjM0NTY3ODk6Ozw9Pj9A"},
    {"service", service_key, owner_key + "x"},  // a secondary key that is no Base64 signs nothing
    {"registryRead", "QUJDREVGR0hJSktMTU5PUFFSU1RVVldYWVphYmNkZWY=", "QUJDREVGR0hJSktMTU5PUFFSU1RVVldYWVphYmNkZWc="},
    {"registryReadWrite", "MDEyMzQ1Njc4OTAxMjM0NTY3ODkwMTIzNDU2Nzg5MDE=", "MDEyMzQ1Njc4OTAxMjM0NTY3ODkwMTIzNDU2Nzg5MDI="}};

// A fixed time handed to each check, so the results do not depend on the clock of the machine. The
// common expiry below lies 1000 seconds after it.
const std::int64_t now = 1799999000;
const std::string expiry = "1800000000";

// A token whose signature is made here over `signed_resource` (sr as the token carries it, unless
// another text is named), with the fields in the order given.
std::string signed_token(const std::string& sr, const std::string& key, const std::string& tail = "&se=" + expiry,
                         const std::string& signed_resource = "") {
  // Takes the expiry out of the tail so that the signed text and the token agree without a second
  // parameter. The tail must contain se= followed by ten characters. Those need not be digits: in
  // the row with 18000000x0 exactly this text is signed, so only its form can be the cause of the
  // refusal. In "&skn=service&se=" the search passes over "service", because an r and not an
  // equals sign follows its se.
  const std::string se = tail.substr(tail.find("se=") + 3, 10);
  // What is signed is the resource, a line end and the expiry. The result is dereferenced without
  // a check, so a caller must pass a key that is valid Base64; for another one hmac_signature
  // returns nothing.
  const std::string signature = *api::hmac_signature(key, (signed_resource.empty() ? sr : signed_resource) + "\n" + se);
  std::string escaped;
  // Of the characters that Base64 uses, plus, slash and equals are the ones with a meaning of
  // their own in a form or a URL, so these three are escaped and the rest stay. The last branch
  // builds a one-character string so that all branches can be joined to one type.
  for (char c : signature) escaped += c == '+' ? "%2B" : c == '/' ? "%2F" : c == '=' ? "%3D" : std::string(1, c);
  return "SharedAccessSignature sr=" + sr + "&sig=" + escaped + tail;
}

// signed_token and the check of a token both depend on the same signing, so a mistake in it could
// cancel out between them. The fixed values here pin the signature to something outside that
// circle.
TEST(ServiceAuth, SignaturesAreHmacSha256OfTheResourceALineEndAndTheExpiry) {
  // Known answers, computed apart from this code.
  EXPECT_EQ(api::hmac_signature(owner_key, "hub.local\n1800000000"), "Xsn4x7rZ3CHsO6um+YFH3AShje90s89dELePDBzvSZE=");
  // The resource is signed in its escaped form, with %2F and not a slash. Signing the decoded text
  // would give another value.
  EXPECT_EQ(api::hmac_signature(owner_key, "hub.local%2Fdevices\n1800000000"),
            "po7XXMjyoS/fEbMFVcUNi9+M4LBRdsvL8X4L9/LQRnQ=");
  // A key that cannot be decoded gives no signature at all, rather than one made with an empty or
  // a shortened key.
  EXPECT_FALSE(api::hmac_signature("not base64", "hub.local\n1800000000"));
}

// One row of the token table: the whole Authorization value and the expected outcome. An accepted
// row names the policy, a refused one a part of the reason.
struct TokenCase : harness::Row {
  std::string authorization;
  api::TokenRefusal refusal;
  std::string policy = {};       // when accepted
  std::string reason_part = {};  // when refused
};

// All rows share one hub name, one set of policies and one time, so a row varies only in the token
// itself.
class ServiceToken : public ::testing::TestWithParam<TokenCase> {};

// The refusal kind and the reason text are checked separately: rows such as a field twice and an
// unknown field share the kind malformed and are told apart by the text only.
TEST_P(ServiceToken, IsCheckedAsTheCloudHubChecksIt) {
  const TokenCase& row = GetParam();
  const api::TokenCheck check = api::check_service_token(row.authorization, "hub.local", known_policies, now);
  EXPECT_EQ(check.refusal, row.refusal) << check.reason;
  // For a refused row the expected policy is empty, so this also demands that a refusal does not
  // report a policy, even if the token names a known one and only its signature or expiry is
  // wrong.
  EXPECT_EQ(check.policy, row.policy);
  // An accepted row has an empty part here, and searching for an empty string succeeds in any
  // text; the next line is the one that then demands an empty reason.
  EXPECT_NE(check.reason.find(row.reason_part), std::string::npos) << check.reason;
  // Ties the two results together in both directions: a reason without a refusal fails as much as
  // a refusal without a reason.
  EXPECT_EQ(check.reason.empty(), row.refusal == api::TokenRefusal::none);
}

// The tail most rows use: the common expiry and the owner policy. Rows that change one of the two
// spell out their own tail.
const std::string owner_skn = "&se=" + expiry + "&skn=iothubowner";
using Refusal = api::TokenRefusal;

// Time is strict: an expiry equal to now is refused and one second later is accepted. The host
// ignores case but must end the resource or be followed by a path, so hub.localx does not pass for
// hub.local. The signature is checked over the resource as the token carries it:
// hub.local%2Fdevices signed as hub.local/devices fails, though both name the same path. Either
// key of a policy may sign. A token without skn is refused as having no policy even though a known
// key signed it.
INSTANTIATE_TEST_SUITE_P(
    ServiceAuth, ServiceToken,
    ::testing::Values(
        TokenCase{"known_answer",
                  "SharedAccessSignature sr=hub.local&sig=Xsn4x7rZ3CHsO6um%2BYFH3AShje90s89dELePDBzvSZE%3D&se=1800000000"
                  "&skn=iothubowner",
                  Refusal::none, "iothubowner"},
        TokenCase{"signature_not_escaped",
                  "SharedAccessSignature sr=hub.local%2Fdevices&sig=po7XXMjyoS/fEbMFVcUNi9+M4LBRdsvL8X4L9/LQRnQ="
                  "&se=1800000000&skn=iothubowner",
                  Refusal::none, "iothubowner"},
        TokenCase{"fields_in_another_order",
                  "SharedAccessSignature skn=iothubowner&se=1800000000&sig=Xsn4x7rZ3CHsO6um%2BYFH3AShje90s89dELePDBzvSZE%3D"
                  "&sr=hub.local",
                  Refusal::none, "iothubowner"},
        TokenCase{"resource_escaped_and_signed_so", signed_token("hub.local%2Fdevices", owner_key, owner_skn),
                  Refusal::none, "iothubowner"},
        TokenCase{"resource_not_escaped", signed_token("hub.local/devices", owner_key, owner_skn), Refusal::none,
                  "iothubowner"},
        TokenCase{"host_in_another_case", signed_token("HUB.Local", owner_key, owner_skn), Refusal::none, "iothubowner"},
        TokenCase{"secondary_key", signed_token("hub.local", known_policies[0].secondary_key, owner_skn),
                  Refusal::none, "iothubowner"},
        TokenCase{"another_policy", signed_token("hub.local", service_key, "&skn=service&se=" + expiry), Refusal::none,
                  "service"},
        TokenCase{"expiring_a_second_from_now", signed_token("hub.local", owner_key, "&se=1799999001&skn=iothubowner"),
                  Refusal::none, "iothubowner"},
        // The resource signed as decoded while the token carries it escaped.
        TokenCase{"resource_signed_other_than_carried",
                  signed_token("hub.local%2Fdevices", owner_key, owner_skn, "hub.local/devices"),
                  Refusal::wrong_signature, "", "does not match"},
        TokenCase{"signed_with_another_policys_key", signed_token("hub.local", service_key, owner_skn),
                  Refusal::wrong_signature, "", "does not match"},
        TokenCase{"expiry_changed_after_signing",
                  "SharedAccessSignature sr=hub.local&sig=Xsn4x7rZ3CHsO6um%2BYFH3AShje90s89dELePDBzvSZE%3D"
                  "&se=1800000001&skn=iothubowner",
                  Refusal::wrong_signature, "", "does not match"},
        TokenCase{"expiring_now", signed_token("hub.local", owner_key, "&se=1799999000&skn=iothubowner"),
                  Refusal::expired, "", "expired"},
        TokenCase{"expired", signed_token("hub.local", owner_key, "&se=1700000000&skn=iothubowner"), Refusal::expired,
                  "", "expired"},
        TokenCase{"another_hub", signed_token("other.local", owner_key, owner_skn), Refusal::other_hub, "",
                  "another hub"},
        TokenCase{"a_longer_host", signed_token("hub.local.evil", owner_key, owner_skn), Refusal::other_hub, "",
                  "another hub"},
        TokenCase{"a_host_that_starts_alike", signed_token("hub.localx/devices", owner_key, owner_skn),
                  Refusal::other_hub, "", "another hub"},
        TokenCase{"unknown_policy", signed_token("hub.local", owner_key, "&se=" + expiry + "&skn=nobody"),
                  Refusal::unknown_policy, "", "unknown policy"},
        TokenCase{"a_device_token_without_a_policy", signed_token("hub.local%2Fdevices%2Fd1", owner_key),
                  Refusal::unknown_policy, "", "no policy"},
        TokenCase{"no_prefix", "sr=hub.local&sig=x&se=1800000000&skn=iothubowner", Refusal::malformed, "",
                  "not a shared access signature"},
        TokenCase{"a_field_twice", signed_token("hub.local", owner_key, owner_skn + "&skn=iothubowner"),
                  Refusal::malformed, "", "twice"},
        TokenCase{"an_unknown_field", signed_token("hub.local", owner_key, owner_skn + "&x=1"), Refusal::malformed, "",
                  "unknown token field"},
        TokenCase{"a_field_without_a_value", signed_token("hub.local", owner_key, owner_skn + "&flag"),
                  Refusal::malformed, "", "without '='"},
        TokenCase{"no_signature", "SharedAccessSignature sr=hub.local&se=1800000000&skn=iothubowner",
                  Refusal::malformed, "", "required"},
        TokenCase{"expiry_not_a_number", signed_token("hub.local", owner_key, "&se=18000000x0&skn=iothubowner"),
                  Refusal::malformed, "", "not a time"},
        TokenCase{"expiry_negative", "SharedAccessSignature sr=hub.local&sig=x&se=-1&skn=iothubowner",
                  Refusal::malformed, "", "not a time"},
        TokenCase{"expiry_empty", "SharedAccessSignature sr=hub.local&sig=x&se=&skn=iothubowner", Refusal::malformed,
                  "", "not a time"},
        TokenCase{"malformed_escape", "SharedAccessSignature sr=hub.local%2&sig=x&se=1800000000&skn=iothubowner",
                  Refusal::malformed, "", "escape"}),
    harness::RowName());

// A token of exactly `length` characters, its resource a path under the hub padded to fit (its
// signature left unescaped, 44 characters whatever it holds).
std::string token_of_length(std::size_t length) {
  // The signature is inserted as it is because escaping would add two characters for each plus,
  // slash and equals sign, and how many there are changes with the content. Then the total length
  // could not be calculated in advance.
  auto token = [](const std::string& sr) {
    return "SharedAccessSignature sr=" + sr + "&sig=" + *api::hmac_signature(owner_key, sr + "\n" + expiry) + owner_skn;
  };
  // Builds the token once without padding to learn the length of its fixed parts, and fills up the
  // difference. Each p adds exactly one character. The length must not be smaller than that of the
  // unpadded token, since the subtraction is unsigned.
  return token("hub.local/" + std::string(length - token("hub.local/").size(), 'p'));
}

// Each token is correctly signed for its own length, so the longer one can be refused only for its
// size and not for its signature.
TEST(ServiceAuth, TokensAreReadUpToTheirLengthAndRefusedPastIt) {
  for (const std::size_t length : {api::max_authorization_length - 1, api::max_authorization_length}) {
    const std::string token = token_of_length(length);
    // Confirms the calculation of the helper, on which the meaning of the two boundary lengths
    // depends.
    ASSERT_EQ(token.size(), length);
    EXPECT_EQ(api::check_service_token(token, "hub.local", known_policies, now).refusal, Refusal::none) << length;
  }
  const std::string over = token_of_length(api::max_authorization_length + 1);
  ASSERT_EQ(over.size(), api::max_authorization_length + 1);
  const api::TokenCheck check = api::check_service_token(over, "hub.local", known_policies, now);
  // Excess length is reported as malformed, with a fixed text that is compared in full, not in
  // part as in the table.
  EXPECT_EQ(check.refusal, Refusal::malformed);
  EXPECT_EQ(check.reason, "token too long");
}

// Closes the circle between making and checking: what make_service_token writes must be accepted
// by check_service_token. The policy called service is of interest here because its secondary key
// is no Base64, and that must not get in the way of its primary key.
TEST(ServiceAuth, MadeTokensPassTheCheckForTheirHubAndPolicyOnly) {
  for (const api::PolicyKeys& keys : known_policies) {
    // The last argument is the moment of expiry, not a duration, so now + 3600 is valid for an
    // hour from the fixed time.
    const std::optional<std::string> token = api::make_service_token("hub.local", keys.name, keys.primary_key, now + 3600);
    ASSERT_TRUE(token);
    // A host of letters and dots needs no escaping, so it appears as given.
    EXPECT_TRUE(token->starts_with("SharedAccessSignature sr=hub.local&sig="));
    const api::TokenCheck check = api::check_service_token(*token, "hub.local", known_policies, now);
    EXPECT_EQ(check.refusal, Refusal::none) << check.reason;
    EXPECT_EQ(check.policy, keys.name);
    // The signature of this token is correct and only the hub differs, so the refusal must come
    // from comparing the resource with the hub's own name.
    EXPECT_EQ(api::check_service_token(*token, "other.local", known_policies, now).refusal, Refusal::other_hub);
    // The same token, checked at the second it expires, is refused: the end of its life does not
    // belong to it.
    EXPECT_EQ(api::check_service_token(*token, "hub.local", known_policies, now + 3600).refusal, Refusal::expired);
  }
  // The host is escaped in sr, and the check takes it so.
  const std::optional<std::string> with_port = api::make_service_token("hub.local:8443", "service", service_key, now + 60);
  ASSERT_TRUE(with_port);
  // The colon before the port becomes %3A. The signature covers this escaped form, while the
  // comparison with the hub name uses the decoded one, so both steps have to treat the text
  // differently.
  EXPECT_NE(with_port->find("sr=hub.local%3A8443&"), std::string::npos) << *with_port;
  EXPECT_EQ(api::check_service_token(*with_port, "hub.local:8443", known_policies, now).refusal, Refusal::none);
  // With a key that cannot be decoded no token is made, so a caller has to test the optional
  // before using it.
  EXPECT_FALSE(api::make_service_token("hub.local", "service", "not base64", now));
}

// ---- Policies and their rights ----

struct RightsCase : harness::Row {
  // Passed to the functions as text, as it would come from a token, so that unknown names and
  // names in another case can be tried as well.
  std::string policy;
  // The complete set for the policy. Operations that are not in it are expected to be denied, so
  // an added right fails the test just like a missing one.
  std::set<api::Operation> allowed;
  // The expected result of policy_accepted_from when its second argument is false.
  bool from_the_room;
};

// Checks two separate questions for one policy: which operations it allows, and from where it is
// accepted.
class PolicyRights : public ::testing::TestWithParam<RightsCase> {};

// Goes through the operations one by one and compares each with the row's set, so one failure
// names the operation and the others are still checked.
TEST_P(PolicyRights, AllowWhatThePolicyHoldsAndNothingElse) {
  const RightsCase& row = GetParam();
  // The operations are written out because an enumeration cannot be iterated. One that is added to
  // the type has to be added here too, or no row says anything about it.
  for (const api::Operation operation :
       {api::Operation::read_devices, api::Operation::write_devices, api::Operation::read_twins,
        api::Operation::write_twins, api::Operation::invoke_method, api::Operation::query_devices,
        api::Operation::service_statistics, api::Operation::cloud_to_device}) {
    // An enum class has no output of its own, so the message shows its number to tell which
    // operation differed.
    EXPECT_EQ(api::policy_may(row.policy, operation), row.allowed.contains(operation)) << static_cast<int>(operation);
  }
  EXPECT_EQ(api::policy_accepted_from(row.policy, false), row.from_the_room);
  // With true as the second argument, acceptance depends only on having a right at all: the known
  // policies are accepted and an unknown name, whose rights are 0, is not.
  EXPECT_EQ(api::policy_accepted_from(row.policy, true), api::policy_rights(row.policy) != 0);
}

using Op = api::Operation;

// The two middle policies divide writing between them: registryReadWrite may change devices but
// not twins, and service may change twins but neither read nor change devices. With false as the
// second argument just service and registryRead are accepted, so the two policies that may write
// devices are not. An unknown name and Service with a capital letter get nothing, since names are
// compared with their case.
INSTANTIATE_TEST_SUITE_P(
    ServiceAuth, PolicyRights,
    ::testing::Values(
        RightsCase{"iothubowner", "iothubowner",
                   {Op::read_devices, Op::write_devices, Op::read_twins, Op::write_twins, Op::invoke_method,
                    Op::query_devices, Op::service_statistics, Op::cloud_to_device},
                   false},
        RightsCase{"service", "service",
                   {Op::read_twins, Op::write_twins, Op::invoke_method, Op::query_devices, Op::service_statistics,
                    Op::cloud_to_device},
                   true},
        RightsCase{"registryRead", "registryRead",
                   {Op::read_devices, Op::read_twins, Op::query_devices, Op::service_statistics}, true},
        RightsCase{"registryReadWrite", "registryReadWrite",
                   {Op::read_devices, Op::write_devices, Op::read_twins, Op::query_devices, Op::service_statistics},
                   false},
        RightsCase{"unknown", "nobody", {}, false},
        RightsCase{"names_keep_their_case", "Service", {}, false}),
    harness::RowName());

// ---- The policies file ----

using hubtest::TempFolder;

// Covers one life of the file: the first call makes it, its keys and its permissions are examined,
// and the second call must give the same keys. The folder is empty at the start, so the first call
// cannot read an older file.
TEST(ServicePolicies, AreMadeOnceWithKeysOfTheirOwnAndReadBack) {
  TempFolder folder;
  const api::PoliciesRead made = api::load_or_make_policies(folder.path());
  ASSERT_EQ(made.error, "");
  ASSERT_EQ(made.policies.size(), 4u);
  std::set<std::string> keys;
  // The position carries meaning: entry i belongs to policy_names[i], and other tests rely on this
  // when they take a policy by its index.
  for (std::size_t i = 0; i < made.policies.size(); ++i) {
    EXPECT_EQ(made.policies[i].name, api::policy_names[i]);
    for (const std::string& key : {made.policies[i].primary_key, made.policies[i].secondary_key}) {
      const std::optional<std::string> bytes = hubcodec::base64_decode(key);
      ASSERT_TRUE(bytes) << key;
      // Thirty-two bytes is the output size of SHA-256, the hash these keys are used with.
      // Decoding also proves that hmac_signature will accept the key.
      EXPECT_EQ(bytes->size(), 32u);
      keys.insert(key);
    }
  }
  // Four policies with two keys each. A set drops duplicates, so a size of 8 means that no two
  // keys are equal, including the two of one policy.
  EXPECT_EQ(keys.size(), 8u);  // no key shared

  const std::string path = folder / std::string(api::policies_file_name);
  // The word struct is required because stat is also the name of the function called next, which
  // would otherwise hide the type.
  struct stat status {};
  ASSERT_EQ(stat(path.c_str(), &status), 0);
  // The mask removes the bits for the type of file and leaves the permissions. 0600 lets the owner
  // read and write and nobody else, which matters because the file holds the keys in a usable
  // form.
  EXPECT_EQ(status.st_mode & 0777, 0600u);
  // A folder with a single entry has its only entry first, so together with the count on the next
  // line this shows that no temporary file is left behind.
  EXPECT_EQ(std::filesystem::directory_iterator(folder.path())->path().filename(), api::policies_file_name);
  // The empty braces make a default directory_iterator, which is the end of any listing, so the
  // distance is the number of entries.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder.path()), {}), 1);

  // This call finds the file of the first one. Making new keys here would turn all connection
  // strings handed out before into refused ones.
  const api::PoliciesRead again = api::load_or_make_policies(folder.path());
  ASSERT_EQ(again.error, "");
  for (std::size_t i = 0; i < again.policies.size(); ++i) {
    EXPECT_EQ(again.policies[i].primary_key, made.policies[i].primary_key);
    EXPECT_EQ(again.policies[i].secondary_key, made.policies[i].secondary_key);
  }
  // A token signed with a key read back passes the check.
  const std::optional<std::string> token =
      api::make_service_token("hub.local", "registryRead", again.policies[2].secondary_key, now + 60);
  // Index 2 is registryRead in the order of policy_names. The secondary key is used, so the check
  // has to try both keys of the policy.
  EXPECT_EQ(api::check_service_token(*token, "hub.local", again.policies, now).policy, "registryRead");
}

// Eight callers meet an empty folder together. Each may find no file and prepare one, yet all must
// end up with the keys of a single file; otherwise a caller would hold keys that the stored file
// does not know.
TEST(ServicePolicies, CallersAtTheSameTimeAllTakeTheOneFileMade) {
  TempFolder folder;
  // Has its full size before a thread starts. The threads keep references to the elements, and
  // growing the vector later would move them.
  std::vector<api::PoliciesRead> reads(8);
  std::vector<std::thread> callers;
  for (api::PoliciesRead& read : reads) {
    // Each thread writes to its own element, so no lock is needed. The captured reference is bound
    // to the element and not to the loop variable, so it stays valid after the iteration ends.
    callers.emplace_back([&folder, &read] { read = api::load_or_make_policies(folder.path()); });
  }
  // All threads must be finished before the results are read. A thread still joinable when the
  // vector is destroyed would also end the program.
  for (std::thread& caller : callers) caller.join();
  for (const api::PoliciesRead& read : reads) {
    ASSERT_EQ(read.error, "");
    ASSERT_EQ(read.policies.size(), 4u);
    // Comparing with the first result is enough to show that all are equal. The size is asserted
    // before this line, and the first pass does so for reads[0] itself.
    for (std::size_t i = 0; i < 4; ++i) EXPECT_EQ(read.policies[i].primary_key, reads[0].policies[i].primary_key);
  }
  // Nothing left beside the file.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder.path()), {}), 1);
}

// A file that cannot be used is reported and left as it is. Replacing it with fresh keys would
// hide the problem and silently invalidate the keys in use.
TEST(ServicePolicies, AFileThatOthersMayReadOrThatIsMalformedIsAnErrorAndKept) {
  TempFolder folder;
  const std::string path = folder / std::string(api::policies_file_name);
  ASSERT_EQ(api::load_or_make_policies(folder.path()).error, "");
  // Kept to show at the end that the later text really took the place of the generated one.
  const std::string made = hubtest::read_whole(path);

  // Gives the group and others the right to read, with the content still valid, so the mode alone
  // causes the error.
  chmod(path.c_str(), 0644);
  EXPECT_NE(api::load_or_make_policies(folder.path()).error.find("mode 0600"), std::string::npos);
  // With an error no policies are returned, so a caller that overlooked the message would have no
  // keys to check against. The repeated call also shows that the first one did not repair the
  // mode.
  EXPECT_TRUE(api::load_or_make_policies(folder.path()).policies.empty());

  // Sets the mode right again so that the following error can come only from the content.
  chmod(path.c_str(), 0600);
  // The temporary stream is destroyed at the end of the statement, which flushes and closes the
  // file before the next line reads it. Truncating an existing file keeps its mode, so it remains
  // 0600.
  std::ofstream(path, std::ios::trunc) << "{\"policies\": []}";
  const api::PoliciesRead broken = api::load_or_make_policies(folder.path());
  EXPECT_NE(broken.error.find("the four policies"), std::string::npos) << broken.error;
  // The bytes are compared after the failed load: neither new keys nor a corrected form were
  // written over them.
  EXPECT_EQ(hubtest::read_whole(path), "{\"policies\": []}");
  EXPECT_NE(made, hubtest::read_whole(path));
}

// One text given directly to parse_policies, without a file, so modes and folders play no part.
struct PoliciesFileCase : harness::Row {
  std::string text;
  // Empty for a text that must be accepted, which the test uses to choose between four policies
  // and none.
  std::string error_part;
};

// Complements the tests on a real file: here only the text decides.
class PoliciesFile : public ::testing::TestWithParam<PoliciesFileCase> {};

// One entry of a well-formed file, and the file of four with one entry replaced.
std::string policy_entry(const std::string& name, const std::string& key = owner_key) {
  // Uses one key for both fields, and policies_with repeats it for each policy. The well-formed
  // row therefore also shows that the parser does not demand different keys; that they differ is a
  // property of the making, not of the reading.
  return R"({"keyName":")" + name + R"(","primaryKey":")" + key + R"(","secondaryKey":")" + key + R"("})";
}
// An index of -1 matches no entry and so gives the unchanged, valid file. An index from 0 to 3
// replaces that entry and leaves the other three valid, so a refusal can be traced to it.
std::string policies_with(int at, const std::string& entry) {
  std::string text = R"({"policies":[)";
  // The comma goes before each entry except the first, which keeps the text valid JSON.
  for (int i = 0; i < 4; ++i) text += (i ? "," : "") + (i == at ? entry : policy_entry(std::string(api::policy_names[i])));
  return text + "]}";
}

// A text is taken whole or not at all: one bad entry among four gives an error and no policies.
TEST_P(PoliciesFile, IsTakenOnlyWhenItHoldsTheFourPolicies) {
  const PoliciesFileCase& row = GetParam();
  const api::PoliciesRead read = api::parse_policies(row.text);
  // For the accepted row this search is for an empty string and succeeds whatever the error says;
  // the count on the next line is what shows the acceptance.
  EXPECT_NE(read.error.find(row.error_part), std::string::npos) << read.error;
  EXPECT_EQ(read.policies.size(), row.error_part.empty() ? 4u : 0u);
}

// The entries must come in the order of policy_names, and an error names the policy expected at
// that place: with service in place 0 the message speaks of iothubowner. A key must have its full
// length and be a string, and a field beyond the three known ones is refused instead of ignored,
// so rights written into the file cannot seem to have an effect.
INSTANTIATE_TEST_SUITE_P(
    ServicePolicies, PoliciesFile,
    ::testing::Values(PoliciesFileCase{"well_formed", policies_with(-1, ""), ""},
                      PoliciesFileCase{"not_json", "policies", "not a policies file"},
                      PoliciesFileCase{"too_deep", R"({"policies":[[[1]]]})", "not a policies file"},
                      PoliciesFileCase{"three_policies", R"({"policies":[)" + policy_entry("iothubowner") + "]}",
                                       "the four policies"},
                      PoliciesFileCase{"another_order", policies_with(0, policy_entry("service")), "iothubowner"},
                      PoliciesFileCase{"a_short_key", policies_with(1, policy_entry("service", "AAECAw==")), "service"},
                      PoliciesFileCase{"a_key_of_another_type",
                                       policies_with(2, R"({"keyName":"registryRead","primaryKey":1,"secondaryKey":1})"),
                                       "registryRead"},
                      PoliciesFileCase{"a_field_more",
                                       policies_with(3, R"({"keyName":"registryReadWrite","primaryKey":")" + owner_key +
                                                            R"(","secondaryKey":")" + owner_key + R"(","rights":"all"})"),
                                       "registryReadWrite"}),
    harness::RowName());

// ---- Error bodies ----

struct ErrorBodyCase : harness::Row {
  // The error as the service code names it. The two members after it are what a client sees: the
  // HTTP status and the code inside the message.
  api::ServiceError error;
  int status;
  std::string code;
};

// The message, the request id and the time are the same for all rows, so only what depends on the
// error varies.
class ErrorBody : public ::testing::TestWithParam<ErrorBodyCase> {};

// The body is parsed again instead of compared as text, so spacing and escapes do not matter,
// while the names, the number and the content of its fields do.
TEST_P(ErrorBody, CarriesTheStatusAndTheCloudHubsErrorCode) {
  const ErrorBodyCase& row = GetParam();
  const api::ErrorAnswer answer = api::error_answer(row.error, "Device d1 was not found.", "req-7", 1799999000);
  EXPECT_EQ(answer.status, row.status);
  // The status can also be asked for without building a body. Both ways must agree, or a response
  // line could contradict the answer it carries.
  EXPECT_EQ(api::error_status(row.error), row.status);
  const ordered_json body = ordered_json::parse(answer.body);
  // Exactly two fields. It is an assertion because the lookups below would add a missing key to
  // this non-const object and then compare with null.
  ASSERT_EQ(body.size(), 2u) << answer.body;
  // The code stands in front of the text, between a fixed prefix and a semicolon, so a client can
  // cut it out of the message without reading the words.
  EXPECT_EQ(body["Message"], "ErrorCode:" + row.code + ";Device d1 was not found.");
  // 1799999000 is 2027-01-15 07:43:20 UTC.
  EXPECT_EQ(body["ExceptionMessage"], "Tracking ID:req-7-TimeStamp:01/15/2027 07:43:20");
}

using Error = api::ServiceError;

// Clients decide by these pairs, for example whether to try again, so a changed number or code
// changes their behaviour. A new ServiceError needs a row of its own here.
INSTANTIATE_TEST_SUITE_P(
    ServiceErrors, ErrorBody,
    ::testing::Values(ErrorBodyCase{"argument_invalid", Error::argument_invalid, 400, "ArgumentInvalid"},
                      ErrorBodyCase{"unauthorized", Error::unauthorized, 401, "IotHubUnauthorizedAccess"},
                      ErrorBodyCase{"device_not_found", Error::device_not_found, 404, "DeviceNotFound"},
                      ErrorBodyCase{"device_already_exists", Error::device_already_exists, 409, "DeviceAlreadyExists"},
                      ErrorBodyCase{"precondition_failed", Error::precondition_failed, 412, "PreconditionFailed"},
                      ErrorBodyCase{"too_large", Error::too_large, 413, "MessageTooLarge"},
                      ErrorBodyCase{"throttled", Error::throttled, 429, "ThrottlingException"},
                      ErrorBodyCase{"gateway_timeout", Error::gateway_timeout, 504, "GatewayTimeout"},
                      ErrorBodyCase{"not_in_local_hub", Error::not_in_local_hub, 501, "NotImplemented"}),
    harness::RowName());

// By default the JSON library throws when it writes a string that is not valid UTF-8. The text can
// include a name from a request, so such bytes must turn into something printable and not into a
// failure while answering an error.
TEST(ServiceErrors, TextThatIsNoUtf8IsReplacedInTheBody) {
  // In a C++ literal a hexadecimal escape goes on as long as hexadecimal digits follow; here the
  // space ends it. The empty id and the time 0 are edge cases too.
  const api::ErrorAnswer answer = api::error_answer(Error::device_not_found, "Device \xff\xfe was not found.", "", 0);
  const ordered_json body = ordered_json::parse(answer.body);
  // Each of the two bad bytes gets its own replacement character, so two appear and the text
  // around them is kept.
  EXPECT_EQ(body["Message"], "ErrorCode:DeviceNotFound;Device \uFFFD\uFFFD was not found.");
  // An empty request id leaves its place empty but keeps the format, and the time 0 is printed as
  // the start of the Unix epoch.
  EXPECT_EQ(body["ExceptionMessage"], "Tracking ID:-TimeStamp:01/01/1970 00:00:00");
}

// One path and the feature it belongs to. Rows without a feature are paths that must not be taken
// for a missing one.
struct MissingFeatureCase : harness::Row {
  std::string path;
  std::optional<api::MissingFeature> feature;
  // Needed only when a feature is given; it is the wording in the message, which differs from the
  // name in the code in the case of "digital twins".
  std::string named = {};  // how its answer names it
};

// Has the same name as the enumeration in the service API, so the test refers to that one with its
// api prefix.
class MissingFeature : public ::testing::TestWithParam<MissingFeatureCase> {};

// Covers two steps: finding the feature from the path, and the answer made for it. A path with no
// feature stops after the first step.
TEST_P(MissingFeature, IsFoundByItsPathAndAnsweredAsMissing) {
  const MissingFeatureCase& row = GetParam();
  EXPECT_EQ(api::missing_feature_of(row.path), row.feature);
  // Without a feature there is nothing to dereference below, and the empty result was already the
  // expectation.
  if (!row.feature) return;
  const api::ErrorAnswer answer = api::missing_feature_answer(*row.feature, "r", 0);
  // The answer has the same status and code as the error not_in_local_hub, so a client meets one
  // kind of refusal for all that the local hub lacks.
  EXPECT_EQ(answer.status, 501);
  EXPECT_EQ(ordered_json::parse(answer.body)["Message"],
            "ErrorCode:NotImplemented;The local hub does not have " + row.named + ".");
}

using Feature = api::MissingFeature;

// The place of a word in the path matters. In /devices/d1/modules the third part says modules and
// the path belongs to the missing feature, but in /devices/modules the same word is the id of a
// device. Methods of a module count as modules, while /twins/d1/methods is a route without a
// missing feature.
INSTANTIATE_TEST_SUITE_P(
    ServiceErrors, MissingFeature,
    ::testing::Values(MissingFeatureCase{"module_identities", "/devices/d1/modules/m1", Feature::modules, "modules"},
                      MissingFeatureCase{"module_list", "/devices/d1/modules", Feature::modules, "modules"},
                      MissingFeatureCase{"module_twins", "/twins/d1/modules/m1", Feature::modules, "modules"},
                      MissingFeatureCase{"module_methods", "/twins/d1/modules/m1/methods", Feature::modules, "modules"},
                      MissingFeatureCase{"configurations", "/configurations/c1", Feature::configurations,
                                         "configurations"},
                      MissingFeatureCase{"jobs", "/jobs/v2/query", Feature::jobs, "jobs"},
                      MissingFeatureCase{"digital_twins", "/digitaltwins/d1", Feature::digital_twins, "digital twins"},
                      MissingFeatureCase{"a_device", "/devices/d1", std::nullopt},
                      MissingFeatureCase{"a_device_called_modules", "/devices/modules", std::nullopt},
                      MissingFeatureCase{"a_twin", "/twins/d1", std::nullopt},
                      MissingFeatureCase{"a_method", "/twins/d1/methods", std::nullopt},
                      MissingFeatureCase{"the_query", "/devices/query", std::nullopt},
                      MissingFeatureCase{"statistics", "/statistics/devices", std::nullopt},
                      MissingFeatureCase{"nothing", "/", std::nullopt}),
    harness::RowName());

// ---- Entity tags ----

TEST(ServiceEtags, EachChangeGetsATagOfItsOwn) {
  // Collects the tags of all rounds; a repeated one would leave the set smaller than the number of
  // calls.
  std::set<std::string> tags;
  for (int i = 0; i < 1000; ++i) {
    const std::string tag = api::make_etag();
    // Eight bytes are two groups of three and a rest of two, so Base64 needs 3 * 4 = 12
    // characters, the last of them padding.
    ASSERT_EQ(tag.size(), 12u);
    const std::optional<std::string> bytes = hubcodec::base64_decode(tag);
    ASSERT_TRUE(bytes) << tag;
    EXPECT_EQ(bytes->size(), 8u);
    tags.insert(tag);
  }
  // With 64 bits a thousand tags can be expected to differ. Two versions with the same tag would
  // let a stale If-Match pass for the current one.
  EXPECT_EQ(tags.size(), 1000u);
  // The stored tag has no quotes; they are added for the header, where HTTP requires them.
  // parse_if_match takes them off again, so both sides compare the bare text.
  EXPECT_EQ(api::quoted_etag("AAAAAAAAAAE="), "\"AAAAAAAAAAE=\"");
}

// One header and what it is read into. The tags are given without their quotes and stay empty for
// the kinds absent, any and malformed.
struct IfMatchCase : harness::Row {
  // Without a value the header was not sent. That differs from an empty text, although both are
  // read as absent.
  std::optional<std::string> header;
  api::IfMatch::Kind kind;
  std::vector<std::string> tags = {};
};

// Reading the header is tested apart from the decision it leads to, which IfMatchAllows covers.
class IfMatchHeader : public ::testing::TestWithParam<IfMatchCase> {};

// Compares the tags for every kind, so a malformed list must not return the tags that were read
// before the mistake.
TEST_P(IfMatchHeader, IsReadIntoTheTagsItNames) {
  const IfMatchCase& row = GetParam();
  const api::IfMatch if_match = api::parse_if_match(row.header);
  EXPECT_EQ(if_match.kind, row.kind);
  EXPECT_EQ(if_match.tags, row.tags);
}

using Kind = api::IfMatch::Kind;

// Quotes may be missing around a single tag or wildcard, but a list of several needs valid entries
// throughout, and a wildcard among them is refused. A comma inside quotes belongs to the tag.
// Blank headers count as absent. The length includes the quotes: with max - 3 padding characters
// the header is one byte below the bound, with max - 2 it is at the bound, and with max - 1 it is
// over it.
INSTANTIATE_TEST_SUITE_P(
    ServiceEtags, IfMatchHeader,
    ::testing::Values(
        IfMatchCase{"absent", std::nullopt, Kind::absent},
        IfMatchCase{"empty", "", Kind::absent},
        IfMatchCase{"blank", "  ", Kind::absent},
        IfMatchCase{"quoted_wildcard", "\"*\"", Kind::any},
        IfMatchCase{"bare_wildcard", "*", Kind::any},
        IfMatchCase{"quoted_tag", "\"AAAAAAAAAAE=\"", Kind::tags, {"AAAAAAAAAAE="}},
        IfMatchCase{"bare_tag", "AAAAAAAAAAE=", Kind::tags, {"AAAAAAAAAAE="}},
        IfMatchCase{"spaces_around", " \"abc\"\t", Kind::tags, {"abc"}},
        IfMatchCase{"a_list", "\"a\", \"b\",\"c\"", Kind::tags, {"a", "b", "c"}},
        IfMatchCase{"a_comma_inside_quotes", "\"a,b\"", Kind::tags, {"a,b"}},
        IfMatchCase{"weak_tag", "W/\"abc\"", Kind::malformed},
        IfMatchCase{"quote_left_open", "\"abc", Kind::malformed},
        IfMatchCase{"empty_quotes", "\"\"", Kind::malformed},
        IfMatchCase{"wildcard_in_a_list", "\"a\", \"*\"", Kind::malformed},
        IfMatchCase{"text_after_the_quotes", "\"a\"b", Kind::malformed},
        IfMatchCase{"a_list_ending_in_a_comma", "\"a\",", Kind::malformed},
        IfMatchCase{"a_bare_tag_with_a_space", "a b", Kind::malformed},
        IfMatchCase{"tags_at_the_bound", [] {
                      // The list starts with one tag, so the loop below begins at 1 and the total
                      // is max_if_match_tags. Each further entry adds four bytes, and the whole
                      // must also fit into max_if_match_length for this row to be about the number
                      // of tags.
                      std::string list = "\"t\"";
                      for (std::size_t i = 1; i < api::max_if_match_tags; ++i) list += ",\"t\"";
                      return list;
                    }(),
                    Kind::tags, std::vector<std::string>(api::max_if_match_tags, "t")},
        IfMatchCase{"tags_over_the_bound", [] {
                      std::string list = "\"t\"";
                      // Starts at 0 instead of 1, which gives one tag more than the row before.
                      // Equal tags count separately: the bound is on the entries, not on the
                      // different ones.
                      for (std::size_t i = 0; i < api::max_if_match_tags; ++i) list += ",\"t\"";
                      return list;
                    }(),
                    Kind::malformed},
        IfMatchCase{"length_under_the_bound", "\"" + std::string(api::max_if_match_length - 3, 'x') + "\"",
                    Kind::tags, {std::string(api::max_if_match_length - 3, 'x')}},
        IfMatchCase{"length_at_the_bound", "\"" + std::string(api::max_if_match_length - 2, 'x') + "\"", Kind::tags,
                    {std::string(api::max_if_match_length - 2, 'x')}},
        IfMatchCase{"length_over_the_bound", "\"" + std::string(api::max_if_match_length - 1, 'x') + "\"",
                    Kind::malformed}),
    harness::RowName());

// Joins a header with the state it meets. The state is a bare tag, or no value when nothing exists
// under that name.
struct AllowsCase : harness::Row {
  std::optional<std::string> header;
  std::optional<std::string> current;  // the tag of what exists, if anything does
  bool allowed;
};

// Its headers go through parse_if_match first, so the kind malformed is reached the way a request
// would reach it.
class IfMatchAllows : public ::testing::TestWithParam<AllowsCase> {};

// Checks the decision that has to be made before a change: whether the version the caller saw is
// still the current one.
TEST_P(IfMatchAllows, AChangeOnlyToTheVersionItNames) {
  const AllowsCase& row = GetParam();
  EXPECT_EQ(api::if_match_allows(api::parse_if_match(row.header), row.current), row.allowed);
}

// No header allows a change in both states, so it can create as well as replace. The wildcard
// requires that something exists and is therefore false on nothing. A list allows the change when
// one of its tags is the current one. Tags are compared with their case, since Base64 uses both. A
// malformed header allows nothing, so a mistake in it is not treated like an absent one.
INSTANTIATE_TEST_SUITE_P(
    ServiceEtags, IfMatchAllows,
    ::testing::Values(AllowsCase{"no_header_on_something", std::nullopt, "abc", true},
                      AllowsCase{"no_header_on_nothing", std::nullopt, std::nullopt, true},
                      AllowsCase{"wildcard_on_something", "\"*\"", "abc", true},
                      AllowsCase{"wildcard_on_nothing", "\"*\"", std::nullopt, false},
                      AllowsCase{"its_tag", "\"abc\"", "abc", true},
                      AllowsCase{"a_stale_tag", "\"abd\"", "abc", false},
                      AllowsCase{"tags_in_another_case", "\"ABC\"", "abc", false},
                      AllowsCase{"one_of_a_list", "\"x\", \"abc\"", "abc", true},
                      AllowsCase{"a_tag_on_nothing", "\"abc\"", std::nullopt, false},
                      AllowsCase{"malformed", "W/\"abc\"", "abc", false}),
    harness::RowName());

// ---- The routes' bodies ----

// What a refusal is: none (the body is taken), or the error it gets.
using Refused = std::optional<api::ServiceError>;
// Short form for the most frequent refusal in the tables below. It converts to the optional type
// Refused, whose empty value means that the body is taken.
constexpr auto invalid = api::ServiceError::argument_invalid;

// One body for the change of a twin. The expected patch is written as JSON text and compared only
// if the body is taken.
struct TwinPatchCase : harness::Row {
  std::string body;
  Refused refused;
  std::string desired = "{}";  // the patch sent to the hub, when taken
};

// Works on the body alone; that the twin exists and that its tag matches are questions for other
// steps.
class TwinPatchBody : public ::testing::TestWithParam<TwinPatchCase> {};

// What is left after reading is the part for the desired properties, without the frame around it
// and without the fields the hub keeps itself.
TEST_P(TwinPatchBody, IsReadIntoTheDesiredPatch) {
  const TwinPatchCase& row = GetParam();
  const api::TwinPatch read = api::read_twin_patch(row.body);
  // The two must agree on whether there is a refusal before either is dereferenced. The message
  // tests the optional first, because it is also evaluated when an unexpected acceptance makes the
  // check fail.
  ASSERT_EQ(read.refusal.has_value(), row.refused.has_value()) << (read.refusal ? read.refusal->text : "");
  if (read.refusal) {
    EXPECT_EQ(read.refusal->error, *row.refused);
    // The wording is not fixed here, but a refusal has to say something, since this text is meant
    // for the error body.
    EXPECT_FALSE(read.refusal->text.empty());
  } else {
    // Sensitive to the order of the fields as well, so the patch has to keep the order in which
    // the caller wrote them.
    EXPECT_EQ(read.desired, ordered_json::parse(row.desired));
  }
}

// A null stays in the patch. In a whole twin sent back, $version and $metadata are taken out of
// the desired section, and empty tags are accepted because they ask for nothing; tags with content
// get not_in_local_hub instead of being dropped silently. A reported section is refused. An empty
// object is a valid change of nothing. The last row has max_body characters in its string plus 9
// around it, and gets too_large and not the general error.
INSTANTIATE_TEST_SUITE_P(
    ServiceBodies, TwinPatchBody,
    ::testing::Values(
        TwinPatchCase{"desired", R"({"properties": {"desired": {"a": 1, "b": null}}})", std::nullopt,
                      R"({"a": 1, "b": null})"},
        // A twin read and sent back whole, as one service program does.
        TwinPatchCase{"a_whole_twin_sent_back",
                      R"({"deviceId": "d", "etag": "x", "tags": {}, "properties": {"desired": {"a": 2,
                          "$version": 4, "$metadata": {"$lastUpdated": "0001-01-01T00:00:00Z"}}}})",
                      std::nullopt, R"({"a": 2})"},
        TwinPatchCase{"nothing_to_change", "{}", std::nullopt},
        TwinPatchCase{"tags_are_not_kept", R"({"tags": {"room": "3b"}})", api::ServiceError::not_in_local_hub},
        TwinPatchCase{"reported_is_the_devices", R"({"properties": {"reported": {"a": 1}}})", invalid},
        TwinPatchCase{"desired_not_an_object", R"({"properties": {"desired": [1]}})", invalid},
        TwinPatchCase{"properties_not_an_object", R"({"properties": 3})", invalid},
        TwinPatchCase{"not_an_object", "[]", invalid},
        TwinPatchCase{"not_json", "{", invalid},
        TwinPatchCase{"nested_beyond_the_bound", std::string(41, '[') + std::string(41, ']'), invalid},
        TwinPatchCase{"over_the_size", "{\"a\": \"" + std::string(api::max_body, 'x') + "\"}",
                      api::ServiceError::too_large}),
    harness::RowName());

// One body of a direct method call. The defaults of the last three members are for the refused
// rows and for calls without a payload.
struct MethodCase : harness::Row {
  std::string body;
  Refused refused;
  std::string method = "";
  int timeout = 0;
  // A call without a payload is expected to carry JSON null, so the request always has this field.
  std::string payload = "null";
};

// The device is the same for all rows and is given beside the body, as it comes from the path of
// the route.
class MethodBody : public ::testing::TestWithParam<MethodCase> {};

// Checks the request built for the hub field by field, so a further field in it would not fail the
// test.
TEST_P(MethodBody, IsReadIntoTheOwnersMethodRequest) {
  const MethodCase& row = GetParam();
  const api::MethodCall read = api::read_method_call("dev-1", row.body);
  ASSERT_EQ(read.refusal.has_value(), row.refused.has_value()) << (read.refusal ? read.refusal->text : "");
  if (read.refusal) {
    EXPECT_EQ(read.refusal->error, *row.refused);
    // After a refusal there is no request to look at; going on would compare the fields of an
    // empty one.
    return;
  }
  // Refers into the object read above, which lives until the end of the test. It is const, so a
  // lookup cannot add a missing field.
  const ordered_json& request = read.request.request;
  EXPECT_EQ(request["op"], "method");
  EXPECT_EQ(request["deviceId"], "dev-1");
  EXPECT_EQ(request["method"], row.method);
  EXPECT_EQ(request["timeout"], row.timeout);
  // Compares parsed values, so the payload must arrive as JSON with its types kept and not as a
  // string that contains JSON.
  EXPECT_EQ(request["payload"], ordered_json::parse(row.payload));
}

INSTANTIATE_TEST_SUITE_P(
    ServiceBodies, MethodBody,
    ::testing::Values(
        MethodCase{"every_field", R"({"methodName": "reboot", "payload": {"in": 3}, "responseTimeoutInSeconds": 60,
                                      "connectTimeoutInSeconds": 10})",
                   std::nullopt, "reboot", 60, R"({"in": 3})"},
        MethodCase{"no_payload_no_timeout", R"({"methodName": "m"})", std::nullopt, "m", 30},
        MethodCase{"timeout_null", R"({"methodName": "m", "responseTimeoutInSeconds": null})", std::nullopt, "m", 30},
        // The cloud hub's bounds: 5 to 300 seconds, each tested at the bound and beside it.
        MethodCase{"timeout_4", R"({"methodName": "m", "responseTimeoutInSeconds": 4})", invalid},
        MethodCase{"timeout_5", R"({"methodName": "m", "responseTimeoutInSeconds": 5})", std::nullopt, "m", 5},
        MethodCase{"timeout_6", R"({"methodName": "m", "responseTimeoutInSeconds": 6})", std::nullopt, "m", 6},
        MethodCase{"timeout_299", R"({"methodName": "m", "responseTimeoutInSeconds": 299})", std::nullopt, "m", 299},
        MethodCase{"timeout_300", R"({"methodName": "m", "responseTimeoutInSeconds": 300})", std::nullopt, "m", 300},
        MethodCase{"timeout_301", R"({"methodName": "m", "responseTimeoutInSeconds": 301})", invalid},
        MethodCase{"timeout_a_text", R"({"methodName": "m", "responseTimeoutInSeconds": "30"})", invalid},
        MethodCase{"timeout_a_fraction", R"({"methodName": "m", "responseTimeoutInSeconds": 30.5})", invalid},
        MethodCase{"no_method_name", R"({"payload": 1})", invalid},
        MethodCase{"empty_method_name", R"({"methodName": ""})", invalid},
        MethodCase{"method_name_not_a_text", R"({"methodName": 7})", invalid},
        MethodCase{"payload_over_128_KB", "{\"methodName\": \"m\", \"payload\": \"" + std::string(128 * 1024, 'x') +
                                              "\"}", api::ServiceError::too_large},
        MethodCase{"not_json", "methodName=m", invalid}),
    harness::RowName());

// One query request: its body and the two paging headers, with the page expected from them.
struct QueryCallCase : harness::Row {
  std::string body;
  // The text of the header as received, so that texts that are no number can be tried too. Without
  // a value the header was not sent.
  std::optional<std::string> max_item_count;
  std::optional<std::string> continuation;
  Refused refused;
  // The most items one page may hold, and below it the index of the first one. Both are compared
  // only for accepted rows.
  int page_items = 0;
  int start = 0;
};

// Brings together what the earlier suites check singly: the JSON frame, the query in it and the
// numbers of the page.
class QueryCallBody : public ::testing::TestWithParam<QueryCallCase> {};

// The query itself is only required to have been parsed; what it selects is covered by
// QuerySelects.
TEST_P(QueryCallBody, IsReadWithItsPage) {
  const QueryCallCase& row = GetParam();
  // The function takes a null pointer for a header that was not sent, so the optional is turned
  // into one. The pointers lead into the row, which outlives the call.
  const std::string* items = row.max_item_count ? &*row.max_item_count : nullptr;
  const std::string* from = row.continuation ? &*row.continuation : nullptr;
  const api::QueryCall read = api::read_query_call(row.body, items, from);
  ASSERT_EQ(read.refusal.has_value(), row.refused.has_value()) << (read.refusal ? read.refusal->text : "");
  if (read.refusal) {
    EXPECT_EQ(read.refusal->error, *row.refused);
    return;
  }
  EXPECT_TRUE(read.query.has_value());
  EXPECT_EQ(read.page_items, row.page_items);
  // Where the next page begins is simply the number in the continuation header, so 4 with a page
  // of 2 means the items at 4 and 5.
  EXPECT_EQ(read.start, row.start);
}

// The plain body for the rows about headers, so that the body cannot be the cause of a refusal
// there.
const std::string all_devices = R"({"query": "SELECT * FROM devices"})";

// Without a header a page has 100 items; the permitted range is 1 to 1000, tested at both ends and
// just outside. A continuation is a decimal number up to 100000000, and a text that is no such
// number is refused rather than read as the beginning, which would send a client round in circles.
// For the same reason an empty continuation is an error while an absent one means 0. A query that
// does not parse is refused here already, before any twin is looked at.
INSTANTIATE_TEST_SUITE_P(
    ServiceBodies, QueryCallBody,
    ::testing::Values(
        QueryCallCase{"no_headers", all_devices, std::nullopt, std::nullopt, std::nullopt, 100, 0},
        QueryCallCase{"items_0", all_devices, "0", std::nullopt, invalid},
        QueryCallCase{"items_1", all_devices, "1", std::nullopt, std::nullopt, 1, 0},
        QueryCallCase{"items_999", all_devices, "999", std::nullopt, std::nullopt, 999, 0},
        QueryCallCase{"items_1000", all_devices, "1000", std::nullopt, std::nullopt, 1000, 0},
        QueryCallCase{"items_1001", all_devices, "1001", std::nullopt, invalid},
        QueryCallCase{"items_not_a_number", all_devices, "ten", std::nullopt, invalid},
        QueryCallCase{"items_negative", all_devices, "-1", std::nullopt, invalid},
        QueryCallCase{"continuation", all_devices, "2", "4", std::nullopt, 2, 4},
        QueryCallCase{"continuation_at_its_bound", all_devices, std::nullopt, "100000000", std::nullopt, 100, 100000000},
        QueryCallCase{"continuation_over_its_bound", all_devices, std::nullopt, "100000001", invalid},
        QueryCallCase{"continuation_not_ours", all_devices, std::nullopt, "eyJ0b2tlbiI6MX0=", invalid},
        QueryCallCase{"empty_continuation", all_devices, std::nullopt, "", invalid},
        QueryCallCase{"no_query", R"({"sql": "SELECT * FROM devices"})", std::nullopt, std::nullopt, invalid},
        QueryCallCase{"query_not_a_text", R"({"query": 1})", std::nullopt, std::nullopt, invalid},
        QueryCallCase{"query_that_does_not_parse", R"({"query": "SELECT * FROM modules"})", std::nullopt,
                      std::nullopt, invalid},
        QueryCallCase{"not_json", "SELECT * FROM devices", std::nullopt, std::nullopt, invalid}),
    harness::RowName());

// Where a query stops is said in the refusal.
TEST(ServiceBodies, AQueryThatDoesNotParseSaysWhereItStopped) {
  // The query ends straight after WHERE, without a space, which makes it 27 bytes long: 6 + 1 + 1
  // + 1 + 4 + 1 + 7 + 1 + 5. The null pointers mean that neither paging header was sent.
  const api::QueryCall read = api::read_query_call(R"({"query": "SELECT * FROM devices WHERE"})", nullptr, nullptr);
  ASSERT_TRUE(read.refusal);
  // Reading stops at the end of the text, so the position equals its length. It counts within the
  // query, not within the JSON body around it, so a client can apply it to the text it wrote.
  EXPECT_NE(read.refusal->text.find("position 27"), std::string::npos) << read.refusal->text;
}

}  // namespace
