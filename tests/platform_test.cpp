// The bounded functions of the platform layer, on the host where we provide them, and how a
// program that keeps its console open tells the harness so.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>

#include <gtest/gtest.h>

#include "bounded.h"
#include "run_program.h"
#include "table.h"
#include "drive_path.h"
#include "program_case.h"
#include "stay_open.h"

namespace {

// Makes the given bytes the program's standard input.
void feed_stdin(const std::string& bytes) {
  // ctest runs several of these tests at once, each in its own process: each has its own file.
  std::string path = ::testing::TempDir() + "platform_test_input_XXXXXX";
  const int descriptor = mkstemp(path.data());
  ASSERT_GE(descriptor, 0);
  ASSERT_EQ(write(descriptor, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  close(descriptor);
  ASSERT_NE(std::freopen(path.c_str(), "r", stdin), nullptr);
  std::remove(path.c_str());  // stdin keeps the open file
}

std::string rest_of_input() {
  std::string rest;
  for (int c = std::getchar(); c != EOF; c = std::getchar()) rest += static_cast<char>(c);
  return rest;
}

struct LineCase : harness::Row {
  std::string input;
  size_t size;
  bool succeeds;
  std::string stored;
  std::string left;  // what the next read sees
};

const LineCase line_cases[] = {
    {"exact_fit", "abcd\nnext\n", 5, true, "abcd", "next\n"},
    {"one_over", "abcde\nnext\n", 5, false, "", "next\n"},
    {"far_over", std::string(300, 'z') + "\nnext\n", 5, false, "", "next\n"},
    {"empty_line", "\nnext\n", 5, true, "", "next\n"},
    {"end_before_line", "", 5, false, "", ""},
    {"end_in_middle_of_line", "ab", 5, true, "ab", ""},
    {"one_over_at_end_of_input", "abcde", 5, false, "", ""},
};

class GetsS : public ::testing::TestWithParam<LineCase> {};

TEST_P(GetsS, ReadsOneLineWithinItsBuffer) {
  const LineCase& row = GetParam();
  feed_stdin(row.input);
  char buffer[16];
  std::memset(buffer, '#', sizeof buffer);
  char* result = gets_s(buffer, row.size);
  EXPECT_EQ(result != nullptr, row.succeeds);
  EXPECT_EQ(std::string(buffer), row.stored);
  for (size_t i = row.size; i < sizeof buffer; ++i) {
    EXPECT_EQ(buffer[i], '#') << "written past the given size at " << i;
  }
  EXPECT_EQ(rest_of_input(), row.left);
}

INSTANTIATE_TEST_SUITE_P(Table, GetsS, ::testing::ValuesIn(line_cases), harness::RowName());

struct WordCase : harness::Row {
  std::string input;
  const char* format;
  unsigned size;
  int result;
  std::string stored;
  std::string left;
};

const WordCase word_cases[] = {
    {"word_skips_blanks", "  \n 42 rest", "%9s", 10, 1, "42", " rest"},
    {"nine_characters_fit", "123456789\n", "%9s", 10, 1, "123456789", "\n"},
    {"width_stops_a_long_word", "1234567890123\n", "%9s", 10, 1, "123456789", "0123\n"},
    // A buffer of 5 holds a word of 4 characters; the width allows more, the buffer does not.
    {"word_fills_buffer", "abcd\n", "%9s", 5, 1, "abcd", "\n"},
    {"word_one_over_buffer", "abcde\n", "%9s", 5, 0, "", "\n"},
    {"word_larger_than_buffer", "abcdefg\n", "%9s", 5, 0, "", "\n"},
    {"end_of_input", "", "%9s", 10, EOF, "", ""},
    {"only_blanks_then_end", "  \n\t", "%9s", 10, EOF, "", ""},
    {"word_at_end_without_line_end", "-7", "%9s", 10, 1, "-7", ""},
};

class ScanfS : public ::testing::TestWithParam<WordCase> {};

TEST_P(ScanfS, ReadsOneWordWithinItsBuffer) {
  const WordCase& row = GetParam();
  feed_stdin(row.input);
  char buffer[16];
  std::memset(buffer, '#', sizeof buffer);
  buffer[0] = '\0';
  EXPECT_EQ(scanf_s(row.format, buffer, row.size), row.result);
  EXPECT_EQ(std::string(buffer), row.stored);
  for (size_t i = row.size; i < sizeof buffer; ++i) {
    EXPECT_EQ(buffer[i], '#') << "written past the given size at " << i;
  }
  EXPECT_EQ(rest_of_input(), row.left);
}

INSTANTIATE_TEST_SUITE_P(Table, ScanfS, ::testing::ValuesIn(word_cases), harness::RowName());

TEST(StringFunctions, ExactFitSucceedsAndOneOverEmptiesTheDestination) {
  char buffer[6];
  EXPECT_EQ(strcpy_s(buffer, sizeof buffer, "abcde"), 0);
  EXPECT_STREQ(buffer, "abcde");
  EXPECT_NE(strcpy_s(buffer, sizeof buffer, "abcdef"), 0);
  EXPECT_STREQ(buffer, "");

  EXPECT_EQ(strcpy_s(buffer, sizeof buffer, "ab"), 0);
  EXPECT_EQ(strcat_s(buffer, sizeof buffer, "cde"), 0);
  EXPECT_STREQ(buffer, "abcde");
  EXPECT_NE(strcat_s(buffer, sizeof buffer, "f"), 0);
  EXPECT_STREQ(buffer, "");

  EXPECT_EQ(strcpy_s(buffer, sizeof buffer, "ab"), 0);
  EXPECT_EQ(strncat_s(buffer, sizeof buffer, "cdefgh", 3), 0);
  EXPECT_STREQ(buffer, "abcde");
  EXPECT_EQ(strcpy_s(buffer, sizeof buffer, "ab"), 0);
  EXPECT_NE(strncat_s(buffer, sizeof buffer, "cdefgh", 4), 0);
  EXPECT_STREQ(buffer, "");

  // A destination with no terminator within its size is refused before anything is appended.
  char unterminated[4] = {'a', 'b', 'c', 'd'};
  EXPECT_EQ(strncat_s(unterminated, sizeof unterminated, "", 0), EINVAL);
  EXPECT_EQ(unterminated[0], '\0');
}

// Each bounded string function at its limits, with the exact error it reports and what is left
// in the destination (a buffer of 8 bytes, '#' beyond the given size, never written).
enum class StringCall { copy, cat, ncat };

struct StringCase : harness::Row {
  StringCall call;
  std::string before;  // the destination before the call (terminated unless `unterminated`)
  rsize_t size;
  const char* source;  // null: none
  rsize_t count;       // strncat_s only
  errno_t error;
  std::string after;  // the destination's text afterwards
  bool unterminated = false;
  bool null_destination = false;
};

const StringCase string_cases[] = {
    {"copy_exact_fit", StringCall::copy, "", 6, "abcde", 0, 0, "abcde"},
    {"copy_one_over", StringCall::copy, "xy", 6, "abcdef", 0, ERANGE, ""},
    {"copy_empty", StringCall::copy, "xy", 1, "", 0, 0, ""},
    {"copy_null_source", StringCall::copy, "xy", 6, nullptr, 0, EINVAL, ""},
    {"copy_size_zero", StringCall::copy, "xy", 0, "a", 0, EINVAL, "xy"},
    {"copy_null_destination", StringCall::copy, "", 6, "a", 0, EINVAL, "", false, true},
    {"cat_exact_fit", StringCall::cat, "ab", 6, "cde", 0, 0, "abcde"},
    {"cat_one_over", StringCall::cat, "ab", 6, "cdef", 0, ERANGE, ""},
    {"cat_onto_full", StringCall::cat, "abcde", 6, "", 0, 0, "abcde"},
    {"cat_null_source", StringCall::cat, "ab", 6, nullptr, 0, EINVAL, ""},
    {"cat_size_zero", StringCall::cat, "ab", 0, "c", 0, EINVAL, "ab"},
    {"ncat_count_fits", StringCall::ncat, "ab", 6, "cdefgh", 3, 0, "abcde"},
    {"ncat_count_one_over", StringCall::ncat, "ab", 6, "cdefgh", 4, ERANGE, ""},
    {"ncat_count_past_source", StringCall::ncat, "ab", 6, "cd", 10, 0, "abcd"},
    {"ncat_count_zero", StringCall::ncat, "ab", 3, "cd", 0, 0, "ab"},
    {"ncat_unterminated", StringCall::ncat, "abcd", 4, "", 0, EINVAL, "", true},
    {"ncat_terminated_at_the_last_byte", StringCall::ncat, "abc", 4, "", 0, 0, "abc"},
    {"ncat_null_destination", StringCall::ncat, "", 6, "a", 1, EINVAL, "", false, true},
};

class BoundedStrings : public ::testing::TestWithParam<StringCase> {};

TEST_P(BoundedStrings, ReportTheExactErrorAndNeverWritePastTheSize) {
  const StringCase& row = GetParam();
  char buffer[8];
  std::memset(buffer, '#', sizeof buffer);
  std::memcpy(buffer, row.before.c_str(), row.before.size() + (row.unterminated ? 0 : 1));
  char* destination = row.null_destination ? nullptr : buffer;
  errno_t error = -1;
  switch (row.call) {
    case StringCall::copy: error = strcpy_s(destination, row.size, row.source); break;
    case StringCall::cat: error = strcat_s(destination, row.size, row.source); break;
    case StringCall::ncat: error = strncat_s(destination, row.size, row.source, row.count); break;
  }
  EXPECT_EQ(error, row.error);
  if (row.null_destination) return;
  EXPECT_EQ(std::string(buffer, strnlen(buffer, sizeof buffer)), row.after);
  for (size_t i = std::max<size_t>(row.size, row.before.size() + 1); i < sizeof buffer; ++i) {
    EXPECT_EQ(buffer[i], '#') << "written past the given size at " << i;
  }
}

INSTANTIATE_TEST_SUITE_P(Table, BoundedStrings, ::testing::ValuesIn(string_cases), harness::RowName());

// No buffer, or one of size 0: nothing is read or written and the call fails.
TEST(GetsSAndScanfS, WithoutABufferReadNothing) {
  char buffer[4] = {'#', '#', '#', '#'};
  feed_stdin("abc\n");
  EXPECT_EQ(gets_s(nullptr, 4), nullptr);
  EXPECT_EQ(gets_s(buffer, 0), nullptr);
  EXPECT_EQ(buffer[0], '#');
  EXPECT_EQ(rest_of_input(), "abc\n");
  feed_stdin("abc def");
  EXPECT_EQ(scanf_s("%9s", buffer, 0u), 0);
  EXPECT_EQ(buffer[0], '#');
  EXPECT_EQ(rest_of_input(), " def");
}

TEST(DrivePath, DriveCMapsBelowTheConfiguredFolder) {
  ASSERT_EQ(setenv("DRIVE_C", "/tmp/drive", 1), 0);
  EXPECT_EQ(host_path("c:\\testfiles\\mynote.txt"), "/tmp/drive/testfiles/mynote.txt");
  EXPECT_EQ(host_path("C:\\testfiles\\inventory.dat"), "/tmp/drive/testfiles/inventory.dat");
  EXPECT_EQ(host_path("relative/name.txt"), "relative/name.txt");
  ASSERT_EQ(unsetenv("DRIVE_C"), 0);
  const char* home = std::getenv("HOME");
  ASSERT_NE(home, nullptr);
  EXPECT_EQ(host_path("c:\\testfiles\\a.txt"), std::string(home) + "/testfiles/a.txt");
}

TEST(FopenS, OpensThroughTheDriveMapping) {
  char folder[] = "/tmp/driveXXXXXX";
  ASSERT_NE(mkdtemp(folder), nullptr);
  ASSERT_EQ(setenv("DRIVE_C", folder, 1), 0);
  FILE* file = nullptr;
  EXPECT_NE(fopen_s(&file, "c:\\missing\\note.txt", "w"), 0);
  EXPECT_EQ(file, nullptr);
  ASSERT_EQ(fopen_s(&file, "c:\\note.txt", "w"), 0);
  ASSERT_NE(file, nullptr);
  std::fclose(file);
  EXPECT_EQ(std::remove((std::string(folder) + "/note.txt").c_str()), 0);
  rmdir(folder);
  unsetenv("DRIVE_C");
}

}  // namespace

// A program that keeps its console open (stay_open_probe: prints its argument, then calls
// keep_console_open) says so on the descriptor the harness names, once its output is flushed.
TEST(StayOpen, SaysSoOnceItsOutputIsFlushed) {
  const harness::Outcome outcome = harness::run({.program = STAY_OPEN_PROBE, .args = {"last words"}});
  EXPECT_EQ(outcome.out, "last words");
  EXPECT_EQ(outcome.err, "");
  harness::expect_ending(outcome, harness::stays_open());
}

struct DescriptorCase : harness::Row {
  std::string value;  // of COURSE_OPEN_FD
};

// Values that name no descriptor a harness could have handed over: the program stays open all
// the same, says nothing, writes nothing anywhere else (standard output and error among them) and
// sleeps until it is ended.
const DescriptorCase bad_descriptors[] = {
    {"empty", ""},           {"not_a_number", "x"},    {"negative", "-1"},
    {"standard_input", "0"}, {"standard_output", "1"}, {"standard_error", "2"},
    {"trailing_text", "7x"}, {"not_open", "999"},      {"beyond_int", "4294967299"},
};

class StayOpenWithBadDescriptor : public ::testing::TestWithParam<DescriptorCase> {};

TEST_P(StayOpenWithBadDescriptor, JustSleeps) {
  using namespace std::chrono_literals;
  const harness::Outcome outcome = harness::run({.program = STAY_OPEN_PROBE,
                                                 .args = {"last words"},
                                                 .env = {{STAY_OPEN_FD_VARIABLE, GetParam().value}},
                                                 .limit = 1500ms});
  EXPECT_EQ(outcome.out, "last words");
  EXPECT_EQ(outcome.err, "");
  harness::expect_ending(outcome, harness::runs_on());
}

INSTANTIATE_TEST_SUITE_P(Table, StayOpenWithBadDescriptor, ::testing::ValuesIn(bad_descriptors), harness::RowName());

// Silence alone does not tell a program of this machine open: one that waits without saying so
// runs on until its limit, and one that sleeps a moment ends by itself.
TEST(StayOpen, SilenceAloneIsNotTakenForIt) {
  using namespace std::chrono_literals;
  const harness::Outcome silent = harness::run({.program = "/bin/sleep", .args = {"30"}, .limit = 3s});
  EXPECT_FALSE(silent.exited);
  EXPECT_FALSE(silent.said_open);
  EXPECT_GE(silent.open_seconds, 2.9);
  const harness::Outcome moment = harness::run({.program = "/bin/sleep", .args = {"1.5"}, .limit = 20s});
  EXPECT_TRUE(moment.exited);
  EXPECT_EQ(moment.exit_status, 0);
}

// ./check NAME runs the tests whose names carry NAME as a word (harness::names_program).
struct TestNameCase : harness::Row {
  std::string test_name;
  std::string program;
  bool named;
};

const TestNameCase test_names[] = {
    {"row_name", "Table/Basics.PrintsExactly/kinds", "kinds", true},
    {"row_name_with_detail", "Table/Basics.PrintsExactly/echoline_49_characters", "echoline", true},
    {"suite_name", "Numfuncs.PrintsTheFunctionResults", "numfuncs", true},
    {"first_word_of_suite", "BlinkerRefused.ReportsTheError", "blinker", true},
    {"later_word_of_suite", "SlowWalks.QuadwalkTakes", "quadwalk", true},
    {"build_prefix", "windows.Table/Basics.PrintsExactly/kinds", "kinds", true},
    {"test_program_name", "skypost_test", "skypost", true},
    {"longer_name_that_begins_alike", "Table/Conversion.PrintsExactly/degreeswap", "degrees", false},
    {"longer_name_that_ends_alike", "Table/Basics.PrintsExactly/mykinds", "kinds", false},
    {"inside_a_word", "Table/Records.PrintsExactly/pointrecs", "pointrec", false},
    {"capitalised_inside_a_word", "AllKindsOf.Things", "kinds", true},
    {"upper_case_before", "ABKinds.Things", "kinds", false},
    {"other_program", "Table/Basics.PrintsExactly/arith", "kinds", false},
};

class NamesProgram : public ::testing::TestWithParam<TestNameCase> {};

TEST_P(NamesProgram, WhenTheNameCarriesTheProgramAsAWord) {
  const TestNameCase& row = GetParam();
  EXPECT_EQ(harness::names_program(row.test_name, row.program), row.named) << row.test_name << " / " << row.program;
}

INSTANTIATE_TEST_SUITE_P(Table, NamesProgram, ::testing::ValuesIn(test_names), harness::RowName());
