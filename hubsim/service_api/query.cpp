/*
 * Parses a SELECT query over device twins and runs it against twins held as JSON. parse_query
 * gives the text to a recursive-descent Parser, which pulls tokens from its Tokenizer one at a
 * time, looks only at the current one, and builds a Query with a tree of conditions. The first
 * problem met is thrown as a Stop and comes back as a byte position and a message, so one parse
 * reports one problem. run_query then walks that tree once for each twin and builds the result
 * items. A missing field or mismatched types make a comparison undefined rather than false, and
 * only a condition that is yes selects a twin.
 */
#include "query.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdint>
#include <utility>

namespace hubsim::service_api {

namespace {

using nlohmann::ordered_json;

// ---- Reading the text into tokens ----

struct Token {
  enum class Kind { end, word, text, number, symbol };
  Kind kind = Kind::end;
  std::string text;       // a word or symbol as written; a string literal's value
  ordered_json number;    // a number's value
  std::size_t position = 0;
};

// Where reading stopped, and why: thrown inside the parser, caught once by parse_query.
struct Stop {
  std::size_t position;
  std::string problem;
};

// The cast matters: isalpha and isdigit are undefined for negative values, which a plain char can
// hold for bytes above 127. '$' counts as a letter, so a name such as $version is one word.
bool starts_word(char c) { return std::isalpha(static_cast<unsigned char>(c)) || c == '_' || c == '$'; }
bool continues_word(char c) { return starts_word(c) || std::isdigit(static_cast<unsigned char>(c)); }
bool is_digit(char c) { return std::isdigit(static_cast<unsigned char>(c)) != 0; }

class Tokenizer {
 public:
  explicit Tokenizer(std::string_view text) : text_(text) {}

  // Skips white space, then lets the first character choose the kind of token. At the end of the
  // text it returns an end token placed just after the last byte, and would do so again on each
  // further call.
  Token next() {
    while (at_ < text_.size() && std::isspace(static_cast<unsigned char>(text_[at_]))) ++at_;
    Token token;
    token.position = at_;
    if (at_ == text_.size()) return token;
    const char c = text_[at_];
    if (starts_word(c)) {
      const std::size_t start = at_;
      while (at_ < text_.size() && continues_word(text_[at_])) ++at_;
      token.kind = Token::Kind::word;
      token.text = std::string(text_.substr(start, at_ - start));
    } else if (c == '\'') {
      token.kind = Token::Kind::text;
      // A minus sign starts a number only when a digit follows it; otherwise it reaches
      // read_symbol and stops there. The language has no arithmetic, so "1-2" reads as the two
      // numbers 1 and -2.
      token.text = read_string();
    } else if (is_digit(c) || (c == '-' && at_ + 1 < text_.size() && is_digit(text_[at_ + 1]))) {
      token.kind = Token::Kind::number;
      token.number = read_number();
    } else {
      token.kind = Token::Kind::symbol;
      token.text = read_symbol();
    }
    return token;
  }

 private:
  // 'text', where \' \" and \\ stand for the character after the backslash.
  std::string read_string() {
    // Remembers the opening quote, because a missing closing quote is reported there and not at
    // the end of the text. A bad escape is reported at its backslash.
    const std::size_t start = at_++;
    std::string value;
    while (at_ < text_.size() && text_[at_] != '\'') {
      if (text_[at_] == '\\') {
        // Checked before the next character is read: a backslash as the last byte has nothing
        // after it.
        if (at_ + 1 == text_.size()) throw Stop{start, "string without its closing quote"};
        const char escaped = text_[at_ + 1];
        if (escaped != '\'' && escaped != '"' && escaped != '\\') throw Stop{at_, "unknown escape in a string"};
        value += escaped;
        at_ += 2;
      } else {
        value += text_[at_++];
      }
    }
    if (at_ == text_.size()) throw Stop{start, "string without its closing quote"};
    ++at_;
    return value;
  }

  // -?digits[.digits][(e|E)[+|-]digits]: an integer when it has neither fraction nor exponent and
  // fits 64 bits, else a double.
  ordered_json read_number() {
    const std::size_t start = at_;
    if (text_[at_] == '-') ++at_;
    // Takes a run of at least one digit. The first call cannot stop, since next() has already seen
    // a digit, but "1." and "2e+" stop just after their last character.
    auto digits = [&] {
      const std::size_t from = at_;
      while (at_ < text_.size() && is_digit(text_[at_])) ++at_;
      if (at_ == from) throw Stop{at_, "digits expected in a number"};
    };
    digits();
    bool integral = true;
    if (at_ < text_.size() && text_[at_] == '.') {
      ++at_;
      digits();
      integral = false;
    }
    if (at_ < text_.size() && (text_[at_] == 'e' || text_[at_] == 'E')) {
      ++at_;
      if (at_ < text_.size() && (text_[at_] == '+' || text_[at_] == '-')) ++at_;
      digits();
      integral = false;
    }
    // Without this, "12abc" would become the number 12 followed by the word abc; it stops at the
    // 'a' instead.
    if (at_ < text_.size() && starts_word(text_[at_])) throw Stop{at_, "a number runs into a name"};
    const char* first = text_.data() + start;
    const char* last = text_.data() + at_;
    // Integers are kept as integers, since a double cannot hold every 64-bit value exactly.
    // 9223372036854775807 stays an integer; 9223372036854775808 overflows here and is read again
    // below as a double.
    if (integral) {
      std::int64_t value = 0;
      const auto [end, error] = std::from_chars(first, last, value);
      if (error == std::errc() && end == last) return value;
    }
    double value = 0;
    const auto [end, error] = std::from_chars(first, last, value);
    // A value such as 1e400, beyond the range of a double, is refused instead of becoming
    // infinity.
    if (error != std::errc() || end != last) throw Stop{start, "number out of range"};
    return value;
  }

  std::string read_symbol() {
    // Tried before the single characters, or "<=" would be split into "<" and "=".
    static constexpr std::string_view two[] = {"!=", "<>", "<=", ">="};
    for (std::string_view symbol : two) {
      if (text_.substr(at_, 2) == symbol) {
        at_ += 2;
        return std::string(symbol);
      }
    }
    static constexpr std::string_view one = "*,.()[]=<>";
    if (one.find(text_[at_]) == std::string_view::npos) throw Stop{at_, "unexpected character"};
    return std::string(1, text_[at_++]);
  }

  // A view and not a copy: the text must outlive the tokenizer. Tokens carry their own strings.
  std::string_view text_;
  std::size_t at_ = 0;
};

// ---- The grammar, top-down ----

bool same_word(std::string_view a, std::string_view b) {
  // Ignores case, which suits keywords: select and SELECT are the same. Field names are compared
  // exactly elsewhere.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

std::optional<Comparison> comparison_of(const Token& token) {
  if (token.kind != Token::Kind::symbol) return std::nullopt;
  if (token.text == "=") return Comparison::equal;
  if (token.text == "!=" || token.text == "<>") return Comparison::not_equal;
  if (token.text == "<") return Comparison::less;
  if (token.text == ">") return Comparison::greater;
  if (token.text == "<=") return Comparison::less_equal;
  if (token.text == ">=") return Comparison::greater_equal;
  return std::nullopt;
}

class Parser {
 public:
  // Reads the first token at once, so current_ is filled before any rule looks at it. This can
  // already throw a Stop, so the constructor has to run inside parse_query's try block.
  explicit Parser(std::string_view text) : tokens_(text) { current_ = tokens_.next(); }

  Query query() {
    Query query;
    expect_keyword("SELECT");
    selection(query);
    expect_keyword("FROM");
    if (current_.kind != Token::Kind::word || !same_word(current_.text, "devices")) fail("devices expected");
    advance();
    if (is_keyword("WHERE")) {
      advance();
      // Set only when there is a WHERE; query_selects takes an absent condition as selecting every
      // twin.
      query.where = disjunction();
    }
    // Refuses leftovers, so "SELECT * FROM devices tags" is an error and not a query with its tail
    // ignored.
    if (current_.kind != Token::Kind::end) fail("end of the query expected");
    return query;
  }

 private:
  void selection(Query& query) {
    if (is_symbol("*")) {
      advance();
      query.selection = Query::Selection::whole_twins;
      return;
    }
    if (is_keyword("COUNT")) {
      advance();
      expect_symbol("(");
      expect_symbol(")");
      expect_keyword("AS");
      query.selection = Query::Selection::count;
      // The name is required: it becomes the key of the single result item.
      query.count_name = name();
      return;
    }
    query.selection = Query::Selection::fields;
    while (true) {
      // Kept before field() moves on, so that a duplicate name is reported at the start of its
      // field.
      const std::size_t start = current_.position;
      SelectedField selected{field(), ""};
      // The default name is the last part of the path: properties.reported.temp is returned as
      // temp. Selecting tags.temp as well therefore needs an AS, since two equal keys cannot share
      // one result object.
      selected.name = selected.path.back();
      if (is_keyword("AS")) {
        advance();
        selected.name = name();
      }
      for (const SelectedField& before : query.fields) {
        if (before.name == selected.name) throw Stop{start, "a second field named " + selected.name};
      }
      query.fields.push_back(std::move(selected));
      if (!is_symbol(",")) return;
      advance();
    }
  }

  // or := and {OR and}, and := not {AND not}: one node for a whole chain, so that a long chain does
  // not make a deep tree.
  Condition disjunction() { return chain("OR", Condition::Kind::disjunction, &Parser::conjunction); }
  Condition conjunction() { return chain("AND", Condition::Kind::conjunction, &Parser::negation); }

  // Reads operands as long as the keyword follows. A lone operand is returned without a node
  // around it, so conjunction and disjunction nodes have at least two operands. Since OR's
  // operands are AND chains, "a OR b AND c" groups as a OR (b AND c).
  Condition chain(std::string_view keyword, Condition::Kind kind, Condition (Parser::*operand)()) {
    Condition first = (this->*operand)();
    if (!is_keyword(keyword)) return first;
    Condition joined;
    joined.kind = kind;
    joined.operands.push_back(std::move(first));
    while (is_keyword(keyword)) {
      advance();
      joined.operands.push_back((this->*operand)());
    }
    return joined;
  }

  Condition negation() {
    if (!is_keyword("NOT")) return primary();
    // Each NOT counts as a level, because negation() calls itself for "NOT NOT a = 1". Called
    // before advance(), so that an excess level is reported at the NOT itself. The count is not
    // restored when a Stop is thrown; the parser is then discarded.
    enter();
    advance();
    Condition negated;
    negated.kind = Condition::Kind::negation;
    // NOT covers one whole comparison: "NOT tags.a = 1 AND tags.b = 2" negates only the first.
    negated.operands.push_back(negation());
    --depth_;
    return negated;
  }

  Condition primary() {
    // Parentheses group conditions, not operands: "(tags.a) = 1" fails at the ")", where a
    // comparison or IN is expected.
    if (is_symbol("(")) {
      enter();
      advance();
      Condition inner = disjunction();
      expect_symbol(")");
      --depth_;
      return inner;
    }
    Condition condition;
    if (is_keyword("IS_DEFINED")) {
      advance();
      expect_symbol("(");
      condition.kind = Condition::Kind::is_defined;
      condition.left.field = field();
      expect_symbol(")");
      return condition;
    }
    condition.left = operand();
    if (is_keyword("IN")) {
      advance();
      condition.kind = Condition::Kind::in;
      expect_symbol("[");
      // An empty list is accepted. It matches nothing: evaluate gives no for a field that is there
      // and undefined for one that is not.
      if (!is_symbol("]")) {
        condition.values.push_back(literal());
        while (is_symbol(",")) {
          advance();
          condition.values.push_back(literal());
        }
      }
      expect_symbol("]");
      return condition;
    }
    const std::optional<Comparison> comparison = comparison_of(current_);
    if (!comparison) fail("a comparison or IN expected");
    advance();
    condition.kind = Condition::Kind::compare;
    condition.comparison = *comparison;
    condition.right = operand();
    return condition;
  }

  Operand operand() {
    Operand operand;
    // true, false and null are words too, so they are ruled out before the word is taken as a
    // field.
    if (current_.kind == Token::Kind::word && !is_literal_word()) operand.field = field();
    else operand.literal = literal();
    return operand;
  }

  bool is_literal_word() const { return is_keyword("true") || is_keyword("false") || is_keyword("null"); }

  ordered_json literal() {
    ordered_json value;
    if (current_.kind == Token::Kind::text) value = current_.text;
    else if (current_.kind == Token::Kind::number) value = current_.number;
    else if (is_keyword("true")) value = true;
    else if (is_keyword("false")) value = false;
    else if (is_keyword("null")) value = nullptr;
    else fail("a string, number, true, false or null expected");
    advance();
    return value;
  }

  // The fields a twin has: three of its own, and any part of its tags and of either properties.
  FieldPath field() {
    if (current_.kind != Token::Kind::word) fail("a field expected");
    // A copy, because advance() replaces current_ while root is still needed for the path and the
    // message.
    const std::string root = current_.text;
    FieldPath path{root};
    if (root == "deviceId" || root == "status" || root == "connectionState") {
      advance();
      if (is_symbol(".")) fail(root + " has no parts");
      return path;
    }
    if (root == "properties") {
      advance();
      expect_symbol(".");
      if (current_.kind != Token::Kind::word || (current_.text != "desired" && current_.text != "reported")) {
        fail("desired or reported expected");
      }
      path.push_back(current_.text);
    } else if (root != "tags") {
      fail("unknown field " + root);
    }
    // Steps over tags, desired or reported, whichever was accepted last. The names after it are
    // free, keywords included, and may be absent: tags alone selects all the tags.
    advance();
    while (is_symbol(".")) {
      advance();
      path.push_back(name());
    }
    return path;
  }

  std::string name() {
    if (current_.kind != Token::Kind::word) fail("a name expected");
    std::string name = current_.text;
    advance();
    return name;
  }

  void enter() {
    // Bounds the recursion of the parser and, through the depth of the tree, of evaluate.
    // Parentheses and NOTs share the count; exactly max_query_nesting open levels are allowed, and
    // one more stops.
    if (++depth_ > max_query_nesting) fail("nested deeper than " + std::to_string(max_query_nesting));
  }

  bool is_keyword(std::string_view keyword) const {
    return current_.kind == Token::Kind::word && same_word(current_.text, keyword);
  }
  bool is_symbol(std::string_view symbol) const {
    return current_.kind == Token::Kind::symbol && current_.text == symbol;
  }
  void expect_keyword(std::string_view keyword) {
    if (!is_keyword(keyword)) fail(std::string(keyword) + " expected");
    advance();
  }
  void expect_symbol(std::string_view symbol) {
    if (!is_symbol(symbol)) fail("'" + std::string(symbol) + "' expected");
    advance();
  }
  [[noreturn]] void fail(const std::string& problem) const { throw Stop{current_.position, problem}; }
  void advance() { current_ = tokens_.next(); }

  Tokenizer tokens_;
  Token current_;
  int depth_ = 0;
};

// ---- Running a query ----

// Three-valued, as the cloud hub's language is: a comparison it cannot make is undefined.
enum class Truth { no, yes, undefined };

// Returns a pointer into the twin, valid only while the twin is unchanged, or nullptr when a part
// is missing or its parent is not an object. A field holding JSON null is found, so IS_DEFINED is
// yes for it.
const ordered_json* find_field(const ordered_json& twin, const FieldPath& path) {
  const ordered_json* at = &twin;
  for (const std::string& part : path) {
    if (!at->is_object()) return nullptr;
    const auto found = at->find(part);
    if (found == at->end()) return nullptr;
    at = &*found;
  }
  return at;
}

const ordered_json* value_of(const Operand& operand, const ordered_json& twin) {
  return operand.field ? find_field(twin, *operand.field) : &operand.literal;
}

// Numbers of every kind (integer, unsigned, floating) are one type.
int type_class(const ordered_json& value) {
  if (value.is_number()) return 0;
  // The added 1 keeps the other types clear of 0, the class of numbers; null's own type value is
  // 0.
  return static_cast<int>(value.type()) + 1;
}

Truth compare(const ordered_json& left, Comparison comparison, const ordered_json& right) {
  // Holds for != as well: with tags.a at 5, "tags.a != 'x'" is undefined and does not select the
  // twin. 1 and 1.0 are both numbers and compare equal.
  if (type_class(left) != type_class(right)) return Truth::undefined;
  auto truth = [](bool holds) { return holds ? Truth::yes : Truth::no; };
  if (comparison == Comparison::equal) return truth(left == right);
  if (comparison == Comparison::not_equal) return truth(left != right);
  // Order only among numbers, strings and booleans.
  if (!left.is_number() && !left.is_string() && !left.is_boolean()) return Truth::undefined;
  switch (comparison) {
    case Comparison::less: return truth(left < right);
    case Comparison::greater: return truth(right < left);
    case Comparison::less_equal: return truth(!(right < left));
    case Comparison::greater_equal: return truth(!(left < right));
    default: return Truth::undefined;
  }
}

Truth evaluate(const Condition& condition, const ordered_json& twin) {
  switch (condition.kind) {
    case Condition::Kind::compare: {
      const ordered_json* left = value_of(condition.left, twin);
      const ordered_json* right = value_of(condition.right, twin);
      if (left == nullptr || right == nullptr) return Truth::undefined;
      return compare(*left, condition.comparison, *right);
    }
    case Condition::Kind::in: {
      const ordered_json* left = value_of(condition.left, twin);
      if (left == nullptr) return Truth::undefined;
      for (const ordered_json& value : condition.values) {
        if (compare(*left, Comparison::equal, value) == Truth::yes) return Truth::yes;
      }
      // Listed values of another type are passed over, so a field that is present gives yes or no
      // here, never undefined. With tags.a at 'x', "tags.a IN [1]" is no and its NOT is yes.
      return Truth::no;
    }
    case Condition::Kind::is_defined:
      return find_field(twin, *condition.left.field) != nullptr ? Truth::yes : Truth::no;
    case Condition::Kind::negation: {
      const Truth inner = evaluate(condition.operands.front(), twin);
      // Undefined stays undefined under NOT, so a twin without tags.a is selected by neither
      // "tags.a = 1" nor "NOT tags.a = 1".
      if (inner == Truth::undefined) return inner;
      return inner == Truth::yes ? Truth::no : Truth::yes;
    }
    case Condition::Kind::conjunction: {
      Truth result = Truth::yes;
      for (const Condition& operand : condition.operands) {
        const Truth truth = evaluate(operand, twin);
        // One no settles the chain even after an undefined operand. Without a no, a single
        // undefined makes the whole undefined, as result never goes back to yes.
        if (truth == Truth::no) return Truth::no;
        if (truth == Truth::undefined) result = Truth::undefined;
      }
      return result;
    }
    case Condition::Kind::disjunction: {
      Truth result = Truth::no;
      for (const Condition& operand : condition.operands) {
        const Truth truth = evaluate(operand, twin);
        // The mirror of the conjunction: one yes wins over undefined operands, so "tags.a = 1 OR
        // tags.b = 2" can select a twin that lacks tags.a.
        if (truth == Truth::yes) return Truth::yes;
        if (truth == Truth::undefined) result = Truth::undefined;
      }
      return result;
    }
  }
  return Truth::undefined;
}

}  // namespace

QueryParse parse_query(std::string_view text) {
  QueryParse parse;
  if (text.size() > max_query_length) {
    // The offset of the first byte over the limit. The length is checked before any token is read.
    parse.position = max_query_length;
    parse.problem = "query longer than " + std::to_string(max_query_length) + " bytes";
    return parse;
  }
  try {
    parse.query = Parser(text).query();
  } catch (const Stop& stop) {
    parse.position = stop.position;
    parse.problem = stop.problem;
  }
  return parse;
}

bool query_selects(const Query& query, const ordered_json& twin) {
  // Undefined counts as not selected, the same as no.
  return !query.where || evaluate(*query.where, twin) == Truth::yes;
}

std::vector<ordered_json> run_query(const Query& query, const std::vector<ordered_json>& twins) {
  std::vector<ordered_json> items;
  std::size_t count = 0;
  for (const ordered_json& twin : twins) {
    if (!query_selects(query, twin)) continue;
    ++count;
    if (query.selection == Query::Selection::whole_twins) {
      items.push_back(twin);
    } else if (query.selection == Query::Selection::fields) {
      // Starts as an empty object and not null, so a selected twin with none of the fields still
      // yields the item {}. A missing field is left out, while one holding null is kept as null.
      ordered_json item = ordered_json::object();
      for (const SelectedField& selected : query.fields) {
        if (const ordered_json* value = find_field(twin, selected.path)) item[selected.name] = *value;
      }
      items.push_back(std::move(item));
    }
  }
  // Added after the loop, so a count gives exactly one item, with 0 when no twin is selected.
  if (query.selection == Query::Selection::count) items.push_back(ordered_json{{query.count_name, count}});
  return items;
}

}  // namespace hubsim::service_api
