// The console menu, the coin-toss game, loops and branches.
#include <regex>
#include <set>

#include "program_case.h"
#include "run_program.h"

using harness::ProgramCase;
using harness::returns;
using harness::stays_open;

namespace {

// The menu appears once per pass of choicer's loop, so the expected text of a row repeats it for
// each choice made, plus once more before the exit. The wording is compared exactly, odd spelling
// included.
const std::string menu =
    "Enter the number to select the menu item\n1. Enter a name\n2. Enter and address\n3. Exit application\n";
// End of input leads to this same text and status 0, as the rows without a final 3 show.
const std::string farewell = "\nExiting program\n";
// This is the longest name that is still echoed; one character more, as in the rows that append
// "3" or "3x", and the echo is empty.
const std::string name19 = "Ada Lovelace Byron.";  // 19 characters
// Parentheses select the count-and-character constructor. Braces would build the two-character
// string "1a", since 49 is the ASCII code of '1'. Fifty characters are already refused.
const std::string address49(49, 'a');

// The argument carries the number and the verdict together, because the wording after the number
// varies: "5 is 120", but "13 does not fit in 32 bits".
std::string factorial(const std::string& shown) {
  return "Calcualte a factorial\nEnter an integer value for n\nThe factoraul for " + shown + "\n";
}

// Number 6 is absent on purpose: the expected output goes from 5 straight to 7. The last line
// shows 10, and the loopexit row then adds the final number 11 without a line end.
const std::string loop_lines =
    "this is loop number 0\nthis is loop number 1\nthis is loop number 2\nthis is loop number 3\n"
    "this is loop number 4\nthis is loop number 5\nthis is loop number 7\nthis is loop number 8\n"
    "this is loop number 9\nthis is loop number 10\n";

// Each row gives the test's name, the program, its standard input, the exact output and the
// expected ending. The strings above must stay defined before this table, since they are
// initialized in order of definition and the rows copy them. For loopprod, 12! = 479001600 is the
// last factorial that fits in 32 bits; 13! = 6227020800 does not.
const ProgramCase cases[] = {
    // choicer
    {"choicer_exit", "choicer", "3\n", menu + farewell, returns(0)},
    {"choicer_name", "choicer", "1\nAda\n3\n",
     menu + "Enter a name:\nThe name you entered is Ada\n\n" + menu + farewell, returns(0)},
    {"choicer_address", "choicer", "2\n1 Main Street\n3\n",
     menu + "Enter an address:\nThe address you entered is: 1 Main Street\n\n" + menu + farewell, returns(0)},
    {"choicer_longest_name_and_address", "choicer", "1\n" + name19 + "\n2\n" + address49 + "\n3\n",
     menu + "Enter a name:\nThe name you entered is " + name19 + "\n\n" + menu +
         "Enter an address:\nThe address you entered is: " + address49 + "\n\n" + menu + farewell,
     returns(0)},
    // An over-long line is refused whole: the echo is empty and its rest is not a menu choice.
    {"choicer_name_one_too_long", "choicer", "1\n" + name19 + "3\n3\n",
     menu + "Enter a name:\nThe name you entered is \n\n" + menu + farewell, returns(0)},
    {"choicer_name_too_long", "choicer", "1\n" + name19 + "3x\n3\n",
     menu + "Enter a name:\nThe name you entered is \n\n" + menu + farewell, returns(0)},
    {"choicer_address_too_long", "choicer", "2\n" + address49 + "3\n3\n",
     menu + "Enter an address:\nThe address you entered is: \n\n" + menu + farewell, returns(0)},
    {"choicer_unknown_choice", "choicer", "7\n3\n", menu + "\n" + menu + farewell, returns(0)},
    // An empty line is the choice, and the first character of the next line is discarded.
    {"choicer_empty_line", "choicer", "\n93\n", menu + "\n" + menu + farewell, returns(0)},
    // Two characters before Enter: the line end is then read as an empty name.
    {"choicer_two_characters", "choicer", "12\n3\n",
     menu + "Enter a name:\nThe name you entered is \n\n" + menu + farewell, returns(0)},
    {"choicer_end_of_input", "choicer", "", menu + farewell, returns(0)},
    {"choicer_end_of_input_after_choice", "choicer", "1\nAda\n",
     menu + "Enter a name:\nThe name you entered is Ada\n\n" + menu + farewell, returns(0)},
    {"choicer_end_of_input_in_name", "choicer", "1\n",
     menu + "Enter a name:\nThe name you entered is \n\n" + menu + farewell, returns(0)},
    // loopprod
    {"loopprod_0", "loopprod", "0\n", factorial("0 is 1"), stays_open()},
    {"loopprod_1", "loopprod", "1\n", factorial("1 is 1"), stays_open()},
    {"loopprod_5", "loopprod", "5\n", factorial("5 is 120"), stays_open()},
    {"loopprod_negative", "loopprod", "-4\n", factorial("-4 is 1"), stays_open()},
    {"loopprod_12", "loopprod", "12\n", factorial("12 is 479001600"), stays_open()},
    {"loopprod_13", "loopprod", "13\n", factorial("13 does not fit in 32 bits"), stays_open()},
    {"loopprod_nine_digits", "loopprod", "999999999\n", factorial("999999999 does not fit in 32 bits"), stays_open()},
    {"loopprod_word_cut_after_nine", "loopprod", "1234567890123\n", factorial("123456789 does not fit in 32 bits"),
     stays_open()},
    {"loopprod_not_a_number", "loopprod", "abc\n", factorial("0 is 1"), stays_open()},
    {"loopprod_blanks_before_word", "loopprod", "  \n 6 7\n", factorial("6 is 720"), stays_open()},
    {"loopprod_end_of_input", "loopprod", "", factorial("0 is 1"), stays_open()},
    // loopexit, flowpad, condplanets
    {"loopexit", "loopexit", "", loop_lines + "the final number is 11", stays_open()},
    {"flowpad_letter", "flowpad", "z\n",
     "W is zero\na\nzW finishedt is less than n, and g is less then tI am taking the car out today\n", returns(0)},
    {"flowpad_enter", "flowpad", "\n",
     "W is zero\na\n\nW finishedt is less than n, and g is less then tI am taking the car out today\n", returns(0)},
    {"flowpad_end_of_input", "flowpad", "",
     "W is zero\na\nW finishedt is less than n, and g is less then tI am taking the car out today\n", returns(0)},
    {"condplanets", "condplanets", "",
     "The first condition is true\nThe second condition is true\nThe third condition is false\nJupiter", returns(0)},
};

class Control : public ::testing::TestWithParam<ProgramCase> {};
TEST_P(Control, PrintsExactly) { harness::check(GetParam()); }
// GoogleTest requires the generated names to be unique within the suite and made of letters,
// digits and underscores, which limits how a new row may be named.
INSTANTIATE_TEST_SUITE_P(Table, Control, ::testing::ValuesIn(cases), harness::RowName());

struct Toss {
  std::string output;
  // Taken from the program's own output; false also covers output with neither result line, which
  // the exact comparison in the test then rejects.
  bool tails;
};

// Plays one game with the clock frozen at the given second of the day, so that the toss repeats.
Toss play(const std::string& call, int second) {
  const harness::Outcome outcome =
      harness::run({.program = "tossgame", .input = call, .launcher = harness::frozen_clock(second)});
  harness::expect_ending(outcome, returns(0));
  EXPECT_EQ(outcome.err, "");
  // The search uses the whole result line with its line end, so the verdict "The coin is tails."
  // cannot be mistaken for it.
  return {outcome.out, outcome.out.find("The coin toss result is tails\n") != std::string::npos};
}

TEST(Tossgame, VerdictFollowsTheCallAndTheToss) {
  const std::string prompt = "Enter h for heads or t for tails\n";
  // A set of bool holds at most two elements, so size 2 means that both sides came up.
  std::set<bool> tosses_seen;
  for (int second = 0; second < 8; ++second) {
    // Besides the two valid calls, this tries a capital letter, another letter without a line end,
    // and no input at all.
    for (const std::string call : {"t\n", "h\n", "T\n", "x", ""}) {
      const Toss game = play(call, second);
      tosses_seen.insert(game.tails);
      // Everything except a lowercase t is announced as heads, even "T" and empty input.
      const std::string chose = call == "t\n" ? "You chose tails\n" : "You chose heads\n";
      const std::string result = game.tails ? "The coin toss result is tails\n" : "The coin toss result is heads\n";
      // Stays empty for "T", "x" and no input: those games are expected to stop after the result
      // line, with neither a win nor a loss.
      std::string verdict;
      if (call == "t\n")
        verdict = game.tails ? "The coin is tails. You Win!" : "The coin is heads. Better luck next time.";
      if (call == "h\n")
        verdict = game.tails ? "The coin is tails. Better luck next time." : "The coin is heads. You Win!";
      EXPECT_EQ(game.output, prompt + chose + result + verdict) << "call " << call << " at second " << second;
    }
    // The toss depends only on the second in which the game is played, not on the call.
    EXPECT_EQ(play("t\n", second).tails, play("h\n", second).tails);
  }
  // With only one side seen, half of the verdicts above would have gone unchecked.
  EXPECT_EQ(tosses_seen.size(), 2u) << "eight seconds of games never showed both sides of the coin";
}

}  // namespace
