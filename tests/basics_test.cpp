// Data types, arithmetic, strings, line input and random draws.
#include <regex>
#include <set>

#include "program_case.h"
#include "run_program.h"

using harness::ProgramCase;
using harness::returns;

namespace {

// Checks drill programs by the text they print and the value they return. Programs with fixed
// output are rows of a table. Those that draw at random are matched by shape, and their runs are
// compared with one another: run_at freezes the clock and numbers_after picks the drawn values out
// of the text. This string is the longest line echoline accepts. The parentheses matter, since
// braces would build a string of two characters.
const std::string line49(49, 'x');

// The echoline rows sit on both sides of the limit: 49 characters come back twice, while 50 leave
// both places empty, just like an empty line or the end of input.
const ProgramCase fixed_output[] = {
    {"kinds", "kinds", "", "x = 5\ny = 2.500000\nc = g\nFinished", returns(0)},
    {"arith", "arith", "", "x= 11\ny= 12\ni= 23\nj= 26.500000\nFinished", returns(0)},
    {"textplay", "textplay", "", "Quick Brown Fox\nToday is great day \ni = 43Finished", returns(0)},
    {"basicpad", "basicpad", "",
     "This is loop number 0\nThis is loop number 1\nThis is loop number 2\nThis is loop number 3\n"
     "This is loop number 4\nThis is loop number 5\nThis is loop number 6\nThis is loop number 7\n"
     "This is loop number 8\nThis is loop number 9\nThe value of x is 10",
     returns(0)},
    {"echoline_words", "echoline", "hello world\n",
     "Enter a string had hit Enter.\nThe user entered: hello world\nhello world\nFinished\n", returns(0)},
    {"echoline_49_characters", "echoline", line49 + "\n",
     "Enter a string had hit Enter.\nThe user entered: " + line49 + "\n" + line49 + "\nFinished\n", returns(0)},
    {"echoline_no_line_end", "echoline", "last words",
     "Enter a string had hit Enter.\nThe user entered: last words\nlast words\nFinished\n", returns(0)},
    {"echoline_empty_line", "echoline", "\n", "Enter a string had hit Enter.\nThe user entered: \n\nFinished\n",
     returns(0)},
    // A line that does not fit is refused whole: nothing of it is echoed.
    {"echoline_50_characters", "echoline", line49 + "y\n",
     "Enter a string had hit Enter.\nThe user entered: \n\nFinished\n", returns(0)},
    {"echoline_end_of_input", "echoline", "", "Enter a string had hit Enter.\nThe user entered: \n\nFinished\n",
     returns(0)},
};

class Basics : public ::testing::TestWithParam<ProgramCase> {};
TEST_P(Basics, PrintsExactly) { harness::check(GetParam()); }
INSTANTIATE_TEST_SUITE_P(Table, Basics, ::testing::ValuesIn(fixed_output), harness::RowName());

// Runs a program that draws random numbers with the clock frozen at one second, so that two runs
// see the same seed.
harness::Outcome run_at(const std::string& program, int second) {
  return harness::run({.program = program, .launcher = harness::frozen_clock(second)});
}

// Returns the numbers on lines made up of the prefix and a whole number, in order of appearance;
// if no line fits, the list is empty. "r2 = 17.000000" with the prefix "r2 = " gives 17. The
// prefix becomes part of a regular expression, so it must hold no special characters.
std::vector<int> numbers_after(const std::string& text, const std::string& prefix) {
  std::vector<int> numbers;
  // The multiline flag lets ^ and $ match at every line and not just at the ends of the text. The
  // optional zeros accept draws printed as floating-point numbers.
  const std::regex line("^" + prefix + "(-?\\d+)(\\.000000)?$", std::regex::multiline);
  for (auto it = std::sregex_iterator(text.begin(), text.end(), line); it != std::sregex_iterator(); ++it) {
    numbers.push_back(std::stoi((*it)[1]));
  }
  return numbers;
}

// The draw r depends on the C library's generator, so the shape leaves its digits open and the
// second run supplies the value to compare with.
TEST(Numfuncs, PrintsTheFunctionResultsAndTheSameUnseededDraw) {
  const harness::Outcome first = harness::run({.program = "numfuncs"});
  const harness::Outcome second = harness::run({.program = "numfuncs"});
  const std::regex shape(
      "j = 7\nk = 3\\.000000\nt = 2\\.000000\nmaxv = 7\\.000000\nminv = 2\\.600000\nz = 3\\.000000\n"
      "r = \\d+\\.000000\nFinished");
  EXPECT_TRUE(std::regex_match(first.out, shape)) << first.out;
  EXPECT_EQ(first.out, second.out);
  harness::expect_ending(first, returns(0));
}

// Runs a and b share a second and must print the same text; c runs one second later, where r1 must
// stay and r2 must change.
TEST(Chancetry, FixedSeedRepeatsAndClockSeedFollowsTheSecond) {
  const harness::Outcome a = run_at("chancetry", 0);
  const harness::Outcome b = run_at("chancetry", 0);
  const harness::Outcome c = run_at("chancetry", 1);
  for (const auto* run : {&a, &b, &c}) {
    // The shape check also backs the comparisons below: two outputs without an r1 line would give
    // two empty lists, which count as equal.
    EXPECT_TRUE(std::regex_match(run->out, std::regex("r1 = \\d+\\.000000\nr2 = \\d+\\.000000\nFinished"))) << run->out;
    harness::expect_ending(*run, returns(0));
  }
  EXPECT_EQ(numbers_after(a.out, "r1 = "), numbers_after(c.out, "r1 = "));
  EXPECT_EQ(a.out, b.out);
  EXPECT_NE(numbers_after(a.out, "r2 = "), numbers_after(c.out, "r2 = "));
}

// Checks the shape and repeatability at second 0, then gathers the faces from other seconds as
// well.
TEST(Cuberoll, FiveDiceFromOneToSixRepeatableWithinASecond) {
  const harness::Outcome a = run_at("cuberoll", 0);
  const harness::Outcome b = run_at("cuberoll", 0);
  const std::regex shape("d1 = [1-6]\nd2 = [1-6]\nd3 = [1-6]\nd4 = [1-6]\nd5 = [1-6]\nFinished");
  EXPECT_TRUE(std::regex_match(a.out, shape)) << a.out;
  EXPECT_EQ(a.out, b.out);
  harness::expect_ending(a, returns(0));
  // Over many seconds every face turns up: the dice are not stuck on a few values.
  std::set<int> faces;
  // Twelve seconds with five dice give 60 throws, enough for a fair die to show every face almost
  // certainly. The frozen clock makes the result the same on each run with the same C library.
  for (int second = 0; second < 12; ++second) {
    const auto run = run_at("cuberoll", second);
    for (const char* die : {"d1 = ", "d2 = ", "d3 = ", "d4 = ", "d5 = "}) {
      for (int face : numbers_after(run.out, die)) faces.insert(face);
    }
  }
  // The set keeps one copy of each value, so a missing face makes the size less than 6.
  EXPECT_EQ(faces.size(), 6u);
}

}  // namespace
