// Command-line options, arrays, pointers, pointer tables and strings.
#include <algorithm>
#include <cstdint>
#include <regex>
#include <set>

#include "program_case.h"
#include "run_program.h"
#include "visible.h"

#include "arrays_drill_functions.h"

using harness::ProgramCase;
using harness::returns;
using harness::stays_open;

namespace {

// Runs small drill programs through the harness and compares what they print and how they end with
// tables of expected results. Programs with fixed output are compared word for word. Output that
// holds addresses is matched against a shape that to_pattern turns into a regular expression, and
// the captured addresses are then compared with one another. Two programs that draw at random run
// under a frozen clock, so their draws can be repeated. The last tests call drill functions
// directly and check the arrays or values they leave. The string constants must stand above the
// tables that use them, because objects in one source file are initialized from top to bottom.
const std::string usage = "Usage: optreader -a <text> | -b | -c \n";

// A row gives its name, the program, the text typed into it, the expected output, the expected
// ending and, where needed, the arguments. Rows without arguments leave out the last field.
const ProgramCase fixed_output[] = {
    {"optreader_no_argument", "optreader", "", "Command line argumnets\n" + usage, returns(255)},
    {"optreader_unknown_option",
     "optreader",
     "",
     "Command line argumnets\nNo option selected\n" + usage,
     returns(255),
     {"-x"}},
    // The comparison is case-sensitive and takes the whole argument.
    {"optreader_capital_a",
     "optreader",
     "",
     "Command line argumnets\nNo option selected\n" + usage,
     returns(255),
     {"-A", "hello"}},
    {"optreader_option_with_more_letters",
     "optreader",
     "",
     "Command line argumnets\nNo option selected\n" + usage,
     returns(255),
     {"-ab"}},
    // Only the first argument is taken as an option.
    {"optreader_option_second",
     "optreader",
     "",
     "Command line argumnets\nNo option selected\n" + usage,
     returns(255),
     {"hello", "-a"}},
    {"optreader_empty_argument",
     "optreader",
     "",
     "Command line argumnets\nNo option selected\n" + usage,
     returns(255),
     {""}},
    {"slotlist", "slotlist", "",
     "Index 0 holds the following value: 14\nIndex 1 holds the following value: 17\n"
     "Index 2 holds the following value: 21\nIndex 3 holds the following value: 3\n"
     "Index 4 holds the following value: 10\nIndex 5 holds the following value: 0\n"
     "Index 6 holds the following value: 0\nIndex 7 holds the following value: 0\n"
     "Index 8 holds the following value: 0\nIndex 9 holds the following value: 0\nend",
     returns(0)},
    {"weekhighs", "weekhighs", "", "The average high temperature for the week is 73.6", returns(0)},
    {"gridcount", "gridcount", "",
     "The value at 1,3 is 3\nThere are 4 elements in the row\nThere are 5 elements in the column\n"
     "The number 2 was found 4 times\n",
     stays_open()},
    {"exchange", "exchange", "", "a = 6\nb = 1\na = 1\nb = 6\n", stays_open()},
    {"stridebench", "stridebench", "", "80 75 66 50 53 \n", stays_open()},
    {"backwards", "backwards", "", ".C ni gnimmargorp ot emocleW", stays_open()},
};

// The fixture adds no state; it gives the table a suite name and its parameter type.
class Arrays : public ::testing::TestWithParam<ProgramCase> {};
TEST_P(Arrays, PrintsExactly) { harness::check(GetParam()); }
// The row names become part of the test names, so they must be unique within the table and hold
// just letters, digits and underscores, as GoogleTest requires.
INSTANTIATE_TEST_SUITE_P(Table, Arrays, ::testing::ValuesIn(fixed_output), harness::RowName());

// Output that holds addresses (and, for ptrpad, random draws) is matched against a template in the
// program's own formats: "%p" is an address in the platform's form (glibc "0x...", Windows bare
// upper-case hex), "%d" a number, "%s" the program's name as it was invoked. The addresses are then
// checked only against each other.
struct Step {
  // Counts from 0. Fields written as "%d" or "%s" are not counted, since to_pattern does not
  // capture them.
  int from;  // index of an address among the "%p" fields, in output order
  int to;
  // Zero states that both fields show the same address.
  long long bytes;  // address[to] == address[from] + bytes
};

// The base class comes first when a row is initialized with braces, so the leading string in a row
// is its name.
struct AddressCase : harness::Row {
  // Names the program to run and also replaces "%s" in the shape.
  std::string program;
  std::vector<std::string> args;
  // Must describe the whole output, because the test matches from the first character to the last.
  std::string shape;
  harness::Ending ending;
  std::vector<Step> steps;
  // The empty default lets rows without such pairs stop after steps.
  std::vector<std::pair<int, int>> apart = {};  // pairs of addresses that must differ
};

// Walks the shape once, replacing the three placeholders and escaping everything else that has a
// meaning in a regular expression. For example, "[0] = %p" becomes "\[0\] =
// (?:0x)?([0-9A-Fa-f]+)". Just the "%p" fields form capture groups, so group n + 1 of the match is
// address n in Step.
std::string to_pattern(const std::string& shape, const std::string& program) {
  static const std::string special = "\\^$.|?*+()[]{}";
  std::string pattern;
  for (std::size_t i = 0; i < shape.size(); ++i) {
    // A percent sign at the very end, or before any other letter, falls through and is matched
    // literally.
    if (shape[i] == '%' && i + 1 < shape.size()) {
      const char kind = shape[i + 1];
      if (kind == 'p') {
        // The prefix stands outside the capture group, so both platform forms yield bare hex
        // digits.
        pattern += "(?:0x)?([0-9A-Fa-f]+)";
        // Skips the letter of the placeholder; the loop's own increment skips the percent sign.
        ++i;
        continue;
      }
      if (kind == 'd') {
        // Not captured: a group here would shift the numbering of the addresses after it.
        pattern += "-?\\d+";
        ++i;
        continue;
      }
      if (kind == 's') {
        // Accepts a directory in front of the name but stays within one line. The program name
        // goes in unescaped, so it must hold no characters special to regular expressions.
        pattern += "[^\\n]*" + program + "(?:\\.exe)?";
        ++i;
        continue;
      }
    }
    if (special.find(shape[i]) != std::string::npos) pattern += '\\';
    pattern += shape[i];
  }
  return pattern;
}

// Sizes are kept as signed int so that they mix with the signed distances in Step. They are those
// of the test build, so the programs must be built for the same data model.
const int int_size = static_cast<int>(sizeof(int));
// With a 4-byte int this is 16 bytes.
const int row_size = 4 * int_size;  // a row of the 3 x 4 int table
const int pointer_size = static_cast<int>(sizeof(void*));

// Entry 0 of the argument vector is the program as invoked, which depends on where it lies, hence
// "%s" and not a fixed text.
const std::string optreader_entry0 = "Pointer Location %p\nAddress %p\nContents: %s\n";

// Adds two addresses to the shape: first the slot in the vector, then the text it points to. Entry
// k therefore owns the address fields 2k and 2k + 1.
std::string entry(const std::string& text) { return "Pointer Location %p\nAddress %p\nContents: " + text + "\n"; }

// Consecutive entries of the argument vector lie one pointer apart; their texts lie elsewhere.
const std::vector<Step> two_entries = {{0, 2, pointer_size}};
// Even fields are slots, so the chain runs 0, 2, 4. The odd fields, the texts, are compared
// through the apart pairs of the rows.
const std::vector<Step> three_entries = {{0, 2, pointer_size}, {2, 4, pointer_size}};

// One pointer block of addrtable: the address lines step a row at a time, the value lines walk
// along the row the row pointer points to.
std::string table_block(int ptr_value, const std::vector<int>& row) {
  // A block contributes six addresses: ptr, ptrarray[] and the four indexed lines. In the
  // addrtable row the second block therefore starts at field 6.
  std::string block = "Address pointed to by ptr = %p\nCurrent valued for ptr = " + std::to_string(ptr_value) +
                      "\n\nAddress pointed to by ptrarray[] = %p\n";
  for (int i = 0; i < 4; ++i) {
    const std::string index = std::to_string(i);
    // The row must hold at least four values; at() throws on a shorter one.
    block += "Address pointed to by ptrarray[" + index + "] = %p\nCurrent valued for ptrarray[" + index +
             "] = " + std::to_string(row.at(i)) + "\n";
  }
  return block;
}

// Holds six addresses, two for each of the three elements shown. scoreaddr and ptrpad share it,
// and score_steps fits both because the other parts of ptrpad's shape contain no "%p".
const std::string score_walk =
    "scores address is %p\nscoreptr is pointing to score address %p\nscoreptr is currently pointing to the value 4\n"
    "scores[1] address is %p\nscoreptr is pointing to score address %p\nscoreptr is currently pointing to the value 6\n"
    "scores[3] address is %p\nscoreptr is pointing to score address %p\nscoreptr is currently pointing to the value 10\n";
// Each element's address equals the pointer's; element 1 is one int on, element 3 three ints.
const std::vector<Step> score_steps = {{0, 1, 0}, {0, 2, int_size}, {2, 3, 0}, {0, 4, 3 * int_size}, {4, 5, 0}};

// The values are left open here, since they change with the clock; RandomMaximum checks them. The
// comma and blank after the last number belong to the output.
const std::string ten_draws = "x array = %d, %d, %d, %d, %d, %d, %d, %d, %d, %d, \n";

// The number of entry() blocks also pins how many arguments optreader lists: "-a hello" shows
// three entries, while "-a hello world" shows two, and a further block would break the match. In
// addrof the fields run &x, ptr, &ptr, twice over, so {2, 5, 0} says that ptr itself stays in
// place while x changes.
const AddressCase address_output[] = {
    {"optreader_a_with_text",
     "optreader",
     {"-a", "hello"},
     "Command line argumnets\nYou entered option -a and the text is: hello\n" + optreader_entry0 + entry("-a") +
         entry("hello"),
     returns(0),
     three_entries,
     {{1, 3}, {3, 5}}},
    {"optreader_a_with_two_words",
     "optreader",
     {"-a", "hello", "world"},
     "Command line argumnets\nYou entered option -a and the text is: hello\n" + optreader_entry0 + entry("-a"),
     returns(0),
     two_entries,
     {{1, 3}}},
    // The text after "-a" would be the null entry that ends the vector: it shows as no text.
    {"optreader_a_without_text",
     "optreader",
     {"-a"},
     "Command line argumnets\nYou entered option -a and the text is: \n" + optreader_entry0 + entry("-a"),
     returns(0),
     two_entries,
     {{1, 3}}},
    {"optreader_b",
     "optreader",
     {"-b"},
     "Command line argumnets\nYou entered option -b\n" + optreader_entry0 + entry("-b"),
     returns(0),
     two_entries,
     {{1, 3}}},
    {"optreader_b_with_extra",
     "optreader",
     {"-b", "extra"},
     "Command line argumnets\nYou entered option -b\n" + optreader_entry0 + entry("-b") + entry("extra"),
     returns(0),
     three_entries,
     {{1, 3}, {3, 5}}},
    {"optreader_b_with_three_more",
     "optreader",
     {"-b", "one", "two", "three"},
     "Command line argumnets\nYou entered option -b\n" + optreader_entry0 + entry("-b"),
     returns(0),
     two_entries,
     {{1, 3}}},
    {"optreader_c",
     "optreader",
     {"-c"},
     "Command line argumnets\nYou entered option -c\n" + optreader_entry0 + entry("-c"),
     returns(0),
     two_entries,
     {{1, 3}}},
    {"addrof",
     "addrof",
     {},
     "X is 5, &x is %p\n*ptr is 5, ptr is %p, and &ptr is %p\nY is 5\n"
     "X is 9, &x is %p\n*ptr is 9, ptr is %p, and &ptr is %p\nY is 5\n",
     stays_open(),
     {{0, 1, 0}, {0, 3, 0}, {0, 4, 0}, {2, 5, 0}},
     {{0, 2}}},
    {"scoreaddr", "scoreaddr", {}, score_walk, stays_open(), score_steps},
    {"addrtable",
     "addrtable",
     {},
     table_block(1, {1, 2, 3, 4}) + "\n" + table_block(2, {8, 7, 6, 5}) + "Pointers are fun! \n",
     stays_open(),
     {{0, 1, 0},
      {0, 2, 0},
      {0, 3, row_size},
      {0, 4, 2 * row_size},
      {0, 5, 3 * row_size},
      {0, 6, int_size},
      {0, 7, row_size},
      {0, 8, row_size},
      {0, 9, 2 * row_size},
      {0, 10, 3 * row_size},
      {0, 11, 4 * row_size}}},
    {"addrpeek",
     "addrpeek",
     {},
     "Address pointed to by ptr = %p\nCurrent valued for ptr = 1\nAddress pointed to by ptrarray[] = %p\n"
     "Current valued for ptrarray[0] = 1\nAddress pointed to by ptr = %p\nCurrent valued for ptr = 2\n"
     "Address pointed to by ptrarray[] = %p\nCurrent valued for ptrarray[0] = 8\nPointers are fun! \n",
     stays_open(),
     {{0, 1, 0}, {0, 2, int_size}, {0, 3, row_size}}},
    {"ptrpad",
     "ptrpad",
     {},
     ".C ni gnimmargorp ot emocleW\n.C ni gnimmargorp ot emocleW" + score_walk + "\n" + ten_draws +
         "Max value found is %d",
     stays_open(),
     score_steps},
    {"peakscan",
     "peakscan",
     {},
     ten_draws + "value 0\nvalue 1\nvalue 2\nvalue 3\nvalue 4\nvalue 5\nvalue 6\nvalue 7\nvalue 8\nvalue 9\n"
                 "Max value found is %d",
     stays_open(),
     {}},
};

class Addresses : public ::testing::TestWithParam<AddressCase> {};

// Matches the whole output first, then turns the captured fields into numbers and checks the
// distances and inequalities of the row.
TEST_P(Addresses, PrintTheirRelations) {
  const AddressCase& row = GetParam();
  const harness::Outcome outcome = harness::run({.program = row.program, .args = row.args});
  // The match refers to characters inside outcome.out, so outcome has to stay alive and unchanged
  // while match is read.
  std::smatch match;
  const std::regex pattern(to_pattern(row.shape, row.program));
  // Stops the test on a mismatch, because without captured groups the address lookups below would
  // throw.
  ASSERT_TRUE(std::regex_match(outcome.out, match, pattern))
      << "standard output of " << row.program << " does not have the shape\n"
      << harness::visible(row.shape) << "\nbut reads\n"
      << harness::visible(outcome.out);
  std::vector<std::uint64_t> address;
  // Group 0 is the whole match, so reading starts at 1 and group 1 becomes address 0.
  for (std::size_t i = 1; i < match.size(); ++i) address.push_back(std::stoull(match[i].str(), nullptr, 16));
  for (const Step& step : row.steps) {
    // The unsigned difference wraps and the cast makes it signed, so an address 16 bytes lower
    // shows as -16 and not as a huge number. at() throws if a row names a field its shape does not
    // have.
    EXPECT_EQ(static_cast<long long>(address.at(step.to) - address.at(step.from)), step.bytes)
        << "address " << step.to << " against address " << step.from;
  }
  for (const auto& [a, b] : row.apart) {
    EXPECT_NE(address.at(a), address.at(b)) << "addresses " << a << " and " << b;
  }
  EXPECT_EQ(outcome.err, "");
  harness::expect_ending(outcome, row.ending);
}

INSTANTIATE_TEST_SUITE_P(Table, Addresses, ::testing::ValuesIn(address_output), harness::RowName());

// The random programs: the printed maximum is the largest drawn value, and the draws follow the
// clock's second.
struct Draws {
  std::vector<int> values;
  // Stays -1 when no maximum line is found, which cannot equal a draw of 0 or more.
  int max = -1;
};

// Runs the program with the clock frozen at the given second and reads the draws and the maximum
// from its output. Missing lines do not fail here: they leave values empty or max at -1 for the
// caller to notice.
Draws draws_at(const std::string& program, int second) {
  const harness::Outcome outcome = harness::run({.program = program, .launcher = harness::frozen_clock(second)});
  EXPECT_EQ(outcome.err, "");
  harness::expect_ending(outcome, stays_open());
  Draws draws;
  std::smatch match;
  // Requires exactly ten numbers and captures them as one piece of text, which the loop then
  // splits.
  const std::regex drawn("x array = ((?:\\d+, ){10})\n");
  if (std::regex_search(outcome.out, match, drawn)) {
    // A copy is needed because the iterator walks this string, and match is reused for the maximum
    // further down.
    const std::string list = match[1];
    const std::regex number("\\d+");
    for (auto it = std::sregex_iterator(list.begin(), list.end(), number); it != std::sregex_iterator(); ++it) {
      draws.values.push_back(std::stoi(it->str()));
    }
  }
  if (std::regex_search(outcome.out, match, std::regex("Max value found is (\\d+)$"))) draws.max = std::stoi(match[1]);
  return draws;
}

// A row names the program.
class RandomMaximum : public ::testing::TestWithParam<harness::Row> {};

// Collects the draws of eight different seconds, checking range and maximum for each, then runs
// second 0 twice more to compare the repeats.
TEST_P(RandomMaximum, IsTheLargestDrawAndRepeatsWithinASecond) {
  const std::string program = GetParam().name;
  std::set<std::vector<int>> seen;
  for (int second = 0; second < 8; ++second) {
    const Draws draws = draws_at(program, second);
    // Has to stop the test: max_element on an empty list returns the end iterator, which must not
    // be dereferenced.
    ASSERT_EQ(draws.values.size(), 10u) << "at second " << second;
    for (int value : draws.values) {
      EXPECT_GE(value, 0);
      EXPECT_LT(value, 100);
    }
    EXPECT_EQ(draws.max, *std::max_element(draws.values.begin(), draws.values.end())) << "at second " << second;
    // The set drops equal lists, so its size is the number of different draws. The check below
    // asks for at least two, not for eight, so a chance repeat does no harm.
    seen.insert(draws.values);
  }
  // Seeded from the clock: another second, other draws; the same second, the same draws.
  EXPECT_GT(seen.size(), 1u);
  const Draws first = draws_at(program, 0);
  const Draws again = draws_at(program, 0);
  EXPECT_EQ(first.values, again.values);
}

INSTANTIATE_TEST_SUITE_P(Table, RandomMaximum, ::testing::Values(harness::Row{"peakscan"}, harness::Row{"ptrpad"}),
                         harness::RowName());

// The second part guards against a swap without a temporary, such as one by exclusive or, which
// turns a variable swapped with itself into 0.
TEST(SwapByPointer, ExchangesTwoIntsAndLeavesOneSwappedWithItselfAlone) {
  int a = 6, b = 1;
  swapByPointer(&a, &b);
  EXPECT_EQ(a, 1);
  EXPECT_EQ(b, 6);
  int same = 42;
  swapByPointer(&same, &same);
  EXPECT_EQ(same, 42);
}

struct UpdateCase : harness::Row {
  std::vector<int> before;
  int count;
  // The whole array, including elements past count, so that a write beyond the count shows up.
  std::vector<int> after;
};

// Element i gains 50 - i: 30 + 50 = 80, 26 + 49 = 75, 18 + 48 = 66, 3 + 47 = 50 and 7 + 46 = 53.
// With a count of 3 the last two keep their 3 and 7.
const UpdateCase updates[] = {
    {"five", {30, 26, 18, 3, 7}, 5, {80, 75, 66, 50, 53}},
    {"first_three_of_five", {30, 26, 18, 3, 7}, 3, {80, 75, 66, 3, 7}},
    {"none", {30, 26, 18, 3, 7}, 0, {30, 26, 18, 3, 7}},
    {"negative", {-100, 0}, 2, {-50, 49}},
};

class AddFromFifty : public ::testing::TestWithParam<UpdateCase> {};

TEST_P(AddFromFifty, ByPointerAndByIndexAlike) {
  const UpdateCase& row = GetParam();
  // Both functions write in place, so they get separate copies of the same start values.
  std::vector<int> by_pointer = row.before;
  std::vector<int> by_index = row.before;
  addByPointer(by_pointer.data(), row.count);
  addByIndex(by_index.data(), row.count);
  EXPECT_EQ(by_pointer, row.after);
  EXPECT_EQ(by_index, row.after);
}

INSTANTIATE_TEST_SUITE_P(Table, AddFromFifty, ::testing::ValuesIn(updates), harness::RowName());

struct MaximumCase : harness::Row {
  // findMax receives no count, so the array must hold at least the ten elements it reads.
  std::vector<int> values;  // 10 counted, then one more that must not be
  int max;
};

// In the last row the 99 lies at index 10, so the answer must be 10; a loop one step too long
// would return 99. The ties check that equal values do not disturb the result.
const MaximumCase maxima[] = {
    {"first", {99, 1, 2, 3, 4, 5, 6, 7, 8, 9, 0}, 99},
    {"last", {0, 1, 2, 3, 4, 5, 6, 7, 8, 98, 0}, 98},
    {"middle_tie", {5, 70, 3, 70, 1, 0, 69, 2, 70, 4, 0}, 70},
    {"all_equal", {7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7}, 7},
    {"eleventh_not_counted", {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 99}, 10},
};

class FindMax : public ::testing::TestWithParam<MaximumCase> {};

TEST_P(FindMax, LargestOfTheFirstTen) { EXPECT_EQ(findMax(GetParam().values.data()), GetParam().max); }

INSTANTIATE_TEST_SUITE_P(Table, FindMax, ::testing::ValuesIn(maxima), harness::RowName());

}  // namespace
