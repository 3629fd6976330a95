// The device query language of the service API (POST /devices/query): what the cloud hub's
// language offers over device twins, read by a tokenizer and a recursive-descent parser of its own,
// and run over twin documents (deviceId, status, connectionState, tags, properties.desired and
// .reported). A query that does not parse is refused with the byte offset where reading stopped,
// which the REST layer answers with 400.
//
//   query      := SELECT selection FROM devices [WHERE or] end
//   selection  := '*' | COUNT '(' ')' AS name | field [AS name] {',' field [AS name]}
//   or         := and {OR and}
//   and        := not {AND not}
//   not        := NOT not | primary
//   primary    := '(' or ')' | IS_DEFINED '(' field ')' | operand (IN '[' [literal {',' literal}] ']' | compare operand)
//   operand    := field | literal         literal := 'text' | number | true | false | null
//   field      := deviceId | status | connectionState | tags{.name} | properties.(desired|reported){.name}
// Keywords are read in any case, field names as they are written.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace hubsim::service_api {

// Bounds on what a query may hold, so that reading and running it stay small whatever is sent: its
// length in bytes (the cloud hub's own bound on a query) and how deep parentheses and NOTs nest
// (each one level).
constexpr std::size_t max_query_length = 8192;
constexpr int max_query_nesting = 20;

// A field of a twin, as its path from the twin's top: {"properties", "desired", "a"}.
using FieldPath = std::vector<std::string>;

enum class Comparison { equal, not_equal, less, greater, less_equal, greater_equal };

// One side of a comparison: a field of the twin, or a literal value.
struct Operand {
  std::optional<FieldPath> field;    // set for a field
  nlohmann::ordered_json literal;    // otherwise this value
};

struct Condition {
  enum class Kind { compare, in, is_defined, negation, conjunction, disjunction };
  Kind kind = Kind::compare;
  Comparison comparison = Comparison::equal;    // compare
  Operand left, right;                          // compare; in and is_defined take `left`
  std::vector<nlohmann::ordered_json> values;   // in
  std::vector<Condition> operands;              // negation (one), conjunction and disjunction (two)
};

struct SelectedField {
  FieldPath path;
  std::string name;  // the answer's name for it: its AS name, else the path's last part
};

struct Query {
  enum class Selection { whole_twins, fields, count };
  Selection selection = Selection::whole_twins;
  std::vector<SelectedField> fields;  // fields
  std::string count_name;             // count
  std::optional<Condition> where;
};

struct QueryParse {
  std::optional<Query> query;  // set when the text is a query
  std::size_t position = 0;    // otherwise the byte offset where reading stopped
  std::string problem;         // and what was wrong there
};

QueryParse parse_query(std::string_view text);

// Whether a twin is one the query's WHERE selects (every twin when it has none). Comparisons follow
// the cloud hub's rules: values of different types compare as undefined, as does a missing field,
// and undefined never selects (NOT of undefined stays undefined).
bool query_selects(const Query& query, const nlohmann::ordered_json& twin);

// The answer's items for the twins, in their order: the selected twins whole, or an object of the
// selected fields of each (a field the twin lacks left out), or one object {count_name: how many}.
std::vector<nlohmann::ordered_json> run_query(const Query& query, const std::vector<nlohmann::ordered_json>& twins);

}  // namespace hubsim::service_api
