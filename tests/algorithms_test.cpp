// Searching and sorting with timing, recursion against iteration, and growth-rate walks.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <future>
#include <regex>
#include <string>
#include <vector>

#include "program_case.h"
#include "run_program.h"
#include "visible.h"

#include "algorithms_drill_functions.h"

using harness::ProgramCase;
using harness::returns;
using harness::stays_open;

namespace {

// ---- Fixed output ----------------------------------------------------------------------------

const ProgramCase fixed_output[] = {
    {"algopad", "algopad", "", "11, 13, 14, 8, 7, 6, ", returns(0)},
    {"constwalk", "constwalk", "", "9  7  8  2  3  \n", stays_open()},
    {"linwalk", "linwalk", "", "9  10  11  5  6  \n", stays_open()},
    {"quadwalk", "quadwalk", "", "166  198  230  38  70  \n", stays_open()},
};

class Algorithms : public ::testing::TestWithParam<ProgramCase> {};
TEST_P(Algorithms, PrintsExactly) { harness::check(GetParam()); }
INSTANTIATE_TEST_SUITE_P(Table, Algorithms, ::testing::ValuesIn(fixed_output), harness::RowName());

// ---- Recursion on a number typed by the user -------------------------------------------------

// The desktop target gives the main thread 1 MiB of stack; the deepest recursion the programs
// allow, and orderrace's arrays, must fit into that much, in every build.
const std::vector<std::string> desktop_stack = {"prlimit", "--stack=1048576", "--"};

const std::string factorial_prompt = "Calculate a factorial\nEnter an integer value for n\n";
const std::string factorial_range = ": enter a number from 0 to 12\n";
const std::string parity_prompt = "Enter an integer value\n";
const std::string parity_range = " to count down: enter a number from -10000 to 10000\n";

const ProgramCase typed_number[] = {
    {"nestprod_0", "nestprod", "0\n", factorial_prompt + "The factorial for 0 is 1\n", stays_open()},
    {"nestprod_1", "nestprod", "1\n", factorial_prompt + "The factorial for 1 is 1\n", stays_open()},
    {"nestprod_5", "nestprod", "5\n", factorial_prompt + "The factorial for 5 is 120\n", stays_open()},
    {"nestprod_12_largest_that_fits", "nestprod", "12\n", factorial_prompt + "The factorial for 12 is 479001600\n",
     stays_open()},
    {"nestprod_13_too_large", "nestprod", "13\n",
     factorial_prompt + "The factorial for 13 does not fit a 32-bit integer" + factorial_range, stays_open()},
    {"nestprod_nine_digits", "nestprod", "999999999\n",
     factorial_prompt + "The factorial for 999999999 does not fit a 32-bit integer" + factorial_range, stays_open()},
    {"nestprod_negative", "nestprod", "-1\n",
     factorial_prompt + "The factorial for -1 is not defined" + factorial_range, stays_open()},
    {"nestprod_most_negative", "nestprod", "-99999999\n",
     factorial_prompt + "The factorial for -99999999 is not defined" + factorial_range, stays_open()},
    {"nestprod_not_a_number", "nestprod", "abc\n", factorial_prompt + "The factorial for 0 is 1\n", stays_open()},
    {"nestprod_number_then_letter", "nestprod", "7x\n", factorial_prompt + "The factorial for 7 is 5040\n",
     stays_open()},
    {"nestprod_blanks_before_word", "nestprod", " \n\t 6 9\n", factorial_prompt + "The factorial for 6 is 720\n",
     stays_open()},
    // Only nine characters are taken: 1000000003 reads as 100000000.
    {"nestprod_word_cut_after_nine", "nestprod", "1000000003\n",
     factorial_prompt + "The factorial for 100000000 does not fit a 32-bit integer" + factorial_range, stays_open()},
    {"nestprod_end_of_input", "nestprod", "", factorial_prompt + "The factorial for 0 is 1\n", stays_open()},
    {"modtwo_0", "modtwo", "0\n", parity_prompt + "The number 0 is Even\n", stays_open()},
    {"modtwo_1", "modtwo", "1\n", parity_prompt + "The number 1 is Odd\n", stays_open()},
    {"modtwo_7", "modtwo", "7\n", parity_prompt + "The number 7 is Odd\n", stays_open()},
    {"modtwo_10", "modtwo", "10\n", parity_prompt + "The number 10 is Even\n", stays_open()},
    {"modtwo_negative_odd", "modtwo", "-3\n", parity_prompt + "The number -3 is Odd\n", stays_open()},
    {"modtwo_negative_even", "modtwo", "-8\n", parity_prompt + "The number -8 is Even\n", stays_open()},
    {"modtwo_longest_chain", "modtwo", "10000\n", parity_prompt + "The number 10000 is Even\n", stays_open()},
    {"modtwo_longest_chain_odd", "modtwo", "9999\n", parity_prompt + "The number 9999 is Odd\n", stays_open()},
    {"modtwo_longest_chain_negative", "modtwo", "-9999\n", parity_prompt + "The number -9999 is Odd\n", stays_open()},
    {"modtwo_longest_chain_negative_even", "modtwo", "-10000\n", parity_prompt + "The number -10000 is Even\n",
     stays_open()},
    {"modtwo_beyond_chain", "modtwo", "10001\n", parity_prompt + "The number 10001 is too far from 0" + parity_range,
     stays_open()},
    {"modtwo_beyond_chain_negative", "modtwo", "-10001\n",
     parity_prompt + "The number -10001 is too far from 0" + parity_range, stays_open()},
    {"modtwo_nine_digits", "modtwo", "999999999\n",
     parity_prompt + "The number 999999999 is too far from 0" + parity_range, stays_open()},
    {"modtwo_not_a_number", "modtwo", "abc\n", parity_prompt + "The number 0 is Even\n", stays_open()},
    {"modtwo_number_then_letter", "modtwo", "7x\n", parity_prompt + "The number 7 is Odd\n", stays_open()},
    {"modtwo_word_cut_after_nine", "modtwo", "12345678901\n",
     parity_prompt + "The number 123456789 is too far from 0" + parity_range, stays_open()},
    {"modtwo_end_of_input", "modtwo", "", parity_prompt + "The number 0 is Even\n", stays_open()},
};

class TypedNumber : public ::testing::TestWithParam<ProgramCase> {};
TEST_P(TypedNumber, AnswersOnTheDesktopStack) { harness::check(GetParam(), {.launcher = desktop_stack}); }
INSTANTIATE_TEST_SUITE_P(Table, TypedNumber, ::testing::ValuesIn(typed_number), harness::RowName());

// ---- Fibonacci numbers ------------------------------------------------------------------------

// The 45 lines both Fibonacci programs print, worked out here in 64 bits.
std::string fibonacci_table() {
  std::string table;
  int64_t previous = 0, current = 1;
  for (int i = 1; i <= 45; ++i) {
    table += "Fibonacci(" + std::to_string(i) + ") result is " + std::to_string(current) + " \n";
    const int64_t next = previous + current;
    previous = current;
    current = next;
  }
  return table;
}

TEST(Fibonacci, TableHoldsTheKnownValues) {
  const std::string table = fibonacci_table();
  EXPECT_EQ(std::count(table.begin(), table.end(), '\n'), 45);
  EXPECT_NE(table.find("Fibonacci(1) result is 1 \nFibonacci(2) result is 1 \nFibonacci(3) result is 2 \n"),
            std::string::npos);
  EXPECT_NE(table.find("\nFibonacci(10) result is 55 \n"), std::string::npos);
  EXPECT_TRUE(table.ends_with("\nFibonacci(45) result is 1134903170 \n"));
}

TEST(Fibonacci, RabbitloopPrintsTheTableAtOnce) {
  harness::check({"rabbitloop", "rabbitloop", "", fibonacci_table(), stays_open()});
}

// The recursion takes seconds for the last lines (tens of seconds under the sanitizers).
TEST(Fibonacci, RabbitnestByRecursionPrintsTheSameTable) {
  harness::Launch launch;
  launch.program = "rabbitnest";
  launch.limit = std::chrono::minutes(5);
  launch.lines = 45;
  const harness::Outcome run = harness::run(launch);
  EXPECT_TRUE(run.out == fibonacci_table()) << harness::describe_difference(fibonacci_table(), run.out);
  EXPECT_TRUE(run.err.empty()) << harness::visible(run.err);
  harness::expect_ending(run, stays_open());
}

// ---- Timed searches and sorts -----------------------------------------------------------------

// A printed time is a span of processor time in seconds: never negative, and never longer than the
// whole run took on the wall clock (the programs use one thread).
void expect_plausible_seconds(const std::string& figure, double wall_seconds) {
  const double seconds = std::stod(figure);
  EXPECT_GE(seconds, 0.0) << figure;
  EXPECT_LE(seconds, wall_seconds + 0.01) << figure << " s printed, but the run took " << wall_seconds << " s";
}

TEST(Seekrace, BothSearchesAgreeAndBothOutcomesOccur) {
  const std::regex shape(
      "Linear versus Binary\nhere is the array\n\n\nLinear Search\n76 was (not )?found\n"
      "Linear search total time (\\d+\\.\\d{6})\n\nBinary\n76 was (not )?found\n"
      "Binary search total time (\\d+\\.\\d{6})\n");
  // Each second seeds other draws; 76 is missing from about a third of all arrays. The runs go
  // side by side: each spends most of its time showing that it stays open.
  std::vector<std::future<harness::Outcome>> runs;
  for (int second = 0; second < 10; ++second) {
    harness::Launch launch;
    launch.program = "seekrace";
    launch.launcher = harness::frozen_clock(second);
    launch.lines = 11;
    runs.push_back(std::async(std::launch::async, harness::run, launch));
  }
  int found = 0, missing = 0;
  for (int second = 0; second < 10; ++second) {
    const harness::Outcome run = runs[second].get();
    std::smatch parts;
    ASSERT_TRUE(std::regex_match(run.out, parts, shape)) << harness::visible(run.out);
    EXPECT_EQ(parts[1].matched, parts[3].matched) << "the two searches disagree at second " << second;
    (parts[1].matched ? missing : found)++;
    expect_plausible_seconds(parts[2], run.output_seconds);
    expect_plausible_seconds(parts[4], run.output_seconds);
    EXPECT_TRUE(run.err.empty()) << harness::visible(run.err);
    harness::expect_ending(run, stays_open());
  }
  EXPECT_GT(found, 0);
  EXPECT_GT(missing, 0);
}

TEST(Orderrace, TimesBothSortsOnTheDesktopStack) {
  harness::Launch launch;
  launch.program = "orderrace";
  launch.launcher = desktop_stack;
  // Hundreds of millions of moves: under the sanitizers, on two cores busy with a build beside the
  // tests, they take over two minutes.
  launch.limit = std::chrono::minutes(6);
  launch.lines = 13;
  const harness::Outcome run = harness::run(launch);
  const std::regex shape(
      "Insertion versus Qsort\nhere is the array\n\n\nInsertion sort\nHere is the sorted array\n\n"
      "Insertion sort total time (\\d+\\.\\d{6})\n\nQsort\nHere is the sorted array\n\n"
      "Qsort total time (\\d+\\.\\d{6})\n");
  std::smatch parts;
  ASSERT_TRUE(std::regex_match(run.out, parts, shape)) << harness::visible(run.out);
  expect_plausible_seconds(parts[1], run.output_seconds);
  expect_plausible_seconds(parts[2], run.output_seconds);
  // Some 600 million element moves cannot take less than one clock tick: the sort really ran.
  EXPECT_GT(std::stod(parts[1]), 0.0);
  EXPECT_TRUE(run.err.empty()) << harness::visible(run.err);
  harness::expect_ending(run, stays_open());
}

// ---- The functions behind the timed runs, whose results are never printed ---------------------

struct SearchCase : harness::Row {
  std::vector<int> values;  // the first `count` are searched; any after them must not be
  int count;
  int value;
  int index;  // -1: not found
};

const SearchCase searches[] = {
    {"first", {76, 1, 2}, 3, 76, 0},
    {"last", {1, 2, 76}, 3, 76, 2},
    {"lowest_of_several", {1, 76, 5, 76}, 4, 76, 1},
    {"missing", {75, 77, 0, 99}, 4, 76, -1},
    {"nothing_to_search", {76}, 0, 76, -1},
    {"just_past_the_count", {1, 2, 76}, 2, 76, -1},
};

class LinearSearch : public ::testing::TestWithParam<SearchCase> {};
TEST_P(LinearSearch, FindsTheFirstEqualElementWithinTheCount) {
  const SearchCase& row = GetParam();
  EXPECT_EQ(linearSearch(row.values.data(), row.count, row.value), row.index);
}
INSTANTIATE_TEST_SUITE_P(Table, LinearSearch, ::testing::ValuesIn(searches), harness::RowName());

struct SortCase : harness::Row {
  std::vector<int> values;  // the first `count` are sorted; any after them must stay
  int count;
  std::vector<int> sorted;
};

const SortCase sorts[] = {
    {"nothing", {5}, 0, {5}},
    {"one", {5}, 1, {5}},
    {"two_swapped", {9, 1}, 2, {1, 9}},
    {"smallest_last", {4, 3, 2, 1, 0}, 5, {0, 1, 2, 3, 4}},
    {"already_ascending", {0, 1, 1, 99}, 4, {0, 1, 1, 99}},
    {"equal_values", {7, 3, 7, 3, 7}, 5, {3, 3, 7, 7, 7}},
    {"extremes", {99, 0, 50, 99, 0}, 5, {0, 0, 50, 99, 99}},
    {"just_past_the_count", {3, 2, 1, 0}, 3, {1, 2, 3, 0}},
};

// insertionSort and qsort with either drill's compareInts sort alike, in ascending order.
class SortsAlike : public ::testing::TestWithParam<SortCase> {};
TEST_P(SortsAlike, AscendingWithinTheCount) {
  const SortCase& row = GetParam();
  std::vector<int> by_insertion = row.values;
  insertionSort(by_insertion.data(), row.count);
  EXPECT_EQ(by_insertion, row.sorted) << "insertionSort";
  for (auto compare : {seekrace_compareInts, orderrace_compareInts}) {
    std::vector<int> by_qsort = row.values;
    std::qsort(by_qsort.data(), row.count, sizeof(int), compare);
    EXPECT_EQ(by_qsort, row.sorted) << (compare == seekrace_compareInts ? "seekrace's" : "orderrace's")
                                    << " compareInts";
  }
}
INSTANTIATE_TEST_SUITE_P(Table, SortsAlike, ::testing::ValuesIn(sorts), harness::RowName());

// A span is a count of clock ticks turned into seconds.
TEST(SecondsBetween, ClockTicksAsSeconds) {
  for (auto seconds_between : {seekrace_secondsBetween, orderrace_secondsBetween}) {
    EXPECT_EQ(seconds_between(5, 5), 0.0);
    EXPECT_EQ(seconds_between(5, 5 + CLOCKS_PER_SEC), 1.0);
    EXPECT_EQ(seconds_between(CLOCKS_PER_SEC, 4 * CLOCKS_PER_SEC), 3.0);
    EXPECT_EQ(seconds_between(0, CLOCKS_PER_SEC / 2), 0.5);
  }
}

}  // namespace
