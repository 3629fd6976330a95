// Searching and sorting with timing, recursion against iteration, and growth-rate walks.
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <future>
#include <map>
#include <poll.h>
#include <regex>
#include <sstream>
#include <sys/wait.h>
#include <unistd.h>

#include "program_case.h"
#include "run_program.h"
#include "visible.h"

using harness::ProgramCase;
using harness::returns;
using harness::stays_open;

namespace {

// ---- Running a program until a given number of lines -------------------------------------------

// What a run to a line count found, with the wall time from the start to the last expected line.
struct LinesRun {
  harness::Outcome outcome;
  double seconds_to_lines = 0;
};

double cpu_seconds(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return 0;
  std::istringstream fields(line.substr(line.rfind(')') + 2));
  std::string field;
  unsigned long long user = 0, system = 0;
  for (int index = 3; fields >> field; ++index) {
    if (index == 14) user = std::stoull(field);
    if (index == 15) { system = std::stoull(field); break; }
  }
  return static_cast<double>(user + system) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// Windows programs end their lines with CR LF; the expectations are written with LF.
void to_target_text(harness::Outcome& outcome, const std::string& program) {
  outcome.out = harness::target_text(outcome.out, program + " (standard output)");
  outcome.err = harness::target_text(outcome.err, program + " (standard error)");
}

// Runs launch.program (under COURSE_LAUNCHER and launch.launcher, with launch.env added to the
// environment and no input) and waits for `lines` line ends on standard output, however long apart
// they come (up to launch.limit); only then does launch.quiet of silence count as staying open.
// harness::run takes any silence of launch.quiet for the end of the output, so for a program whose
// lines come many seconds apart it would have to wait that long again after the last line.
LinesRun run_to_lines(const harness::Launch& launch, int lines) {
  using Clock = std::chrono::steady_clock;
  // As harness::run does: the test's launcher wraps COURSE_LAUNCHER (wine, ...), which wraps the program.
  std::vector<std::string> command = launch.launcher;
  if (const char* words = std::getenv("COURSE_LAUNCHER")) {
    std::istringstream stream(words);
    for (std::string word; stream >> word;) command.push_back(word);
  }
  command.push_back(harness::program_path(launch.program));
  command.insert(command.end(), launch.args.begin(), launch.args.end());
  std::vector<char*> argv;
  for (auto& word : command) argv.push_back(word.data());
  argv.push_back(nullptr);

  // The environment is made before the fork: runs may start from several threads at once.
  std::map<std::string, std::string> variables;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string text = *entry;
    const size_t equals = text.find('=');
    if (equals != std::string::npos) variables[text.substr(0, equals)] = text.substr(equals + 1);
  }
  if (harness::windows_target()) {
    variables["WINEPREFIX"] = harness::wine_prefix();
    if (variables.count("WINEDEBUG") == 0) variables["WINEDEBUG"] = "-all";
  }
  for (const auto& [key, value] : launch.env) variables[key] = value;
  std::vector<std::string> entries;
  for (const auto& [key, value] : variables) entries.push_back(key + "=" + value);
  std::vector<char*> envp;
  for (auto& entry : entries) envp.push_back(entry.data());
  envp.push_back(nullptr);

  int out_pipe[2], err_pipe[2];
  if (pipe2(out_pipe, O_CLOEXEC) != 0 || pipe2(err_pipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  const int nothing = open("/dev/null", O_RDONLY | O_CLOEXEC);
  const Clock::time_point start = Clock::now();
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(nothing, STDIN_FILENO);
    dup2(out_pipe[1], STDOUT_FILENO);
    dup2(err_pipe[1], STDERR_FILENO);
    execvpe(argv[0], argv.data(), envp.data());
    _exit(127);
  }
  close(nothing);
  close(out_pipe[1]);
  close(err_pipe[1]);

  LinesRun result;
  harness::Outcome& outcome = result.outcome;
  Clock::time_point last_activity = start;
  double cpu_at_last_activity = 0;
  bool complete = false;
  pollfd streams[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
  std::string* sinks[2] = {&outcome.out, &outcome.err};
  int status = 0;
  for (;;) {
    poll(streams, 2, 20);
    for (int i = 0; i < 2; ++i) {
      if (streams[i].fd < 0 || streams[i].revents == 0) continue;
      char buffer[4096];
      const ssize_t size = read(streams[i].fd, buffer, sizeof buffer);
      if (size > 0) {
        sinks[i]->append(buffer, static_cast<size_t>(size));
        last_activity = Clock::now();
        cpu_at_last_activity = cpu_seconds(pid);
      } else if (size == 0 || errno != EINTR) {
        close(streams[i].fd);
        streams[i].fd = -1;
      }
    }
    if (!complete && std::count(outcome.out.begin(), outcome.out.end(), '\n') >= lines) {
      complete = true;
      result.seconds_to_lines = std::chrono::duration<double>(Clock::now() - start).count();
    }
    const Clock::time_point now = Clock::now();
    if (waitpid(pid, &status, WNOHANG) == pid) {
      outcome.exited = true;
      if (WIFEXITED(status)) outcome.exit_status = WEXITSTATUS(status);
      if (WIFSIGNALED(status)) outcome.signal = WTERMSIG(status);
      for (int i = 0; i < 2; ++i) {
        if (streams[i].fd < 0) continue;
        char buffer[4096];
        for (ssize_t size; (size = read(streams[i].fd, buffer, sizeof buffer)) > 0;) {
          sinks[i]->append(buffer, static_cast<size_t>(size));
        }
        close(streams[i].fd);
      }
      to_target_text(outcome, launch.program);
      return result;
    }
    if ((complete && now - last_activity >= launch.quiet) || now - start >= launch.limit) {
      outcome.stayed_open = true;
      outcome.open_seconds = std::chrono::duration<double>(now - last_activity).count();
      outcome.cpu_seconds_open = cpu_seconds(pid) - cpu_at_last_activity;
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      for (int i = 0; i < 2; ++i) {
        if (streams[i].fd >= 0) close(streams[i].fd);
      }
      to_target_text(outcome, launch.program);
      return result;
    }
  }
}

// ---- Fixed output ----------------------------------------------------------------------------

const ProgramCase fixed_output[] = {
    {"algopad", "algopad", "", "11, 13, 14, 8, 7, 6, ", returns(0)},
    {"constwalk", "constwalk", "", "9  7  8  2  3  \n", stays_open()},
    {"linwalk", "linwalk", "", "9  10  11  5  6  \n", stays_open()},
    {"quadwalk", "quadwalk", "", "166  198  230  38  70  \n", stays_open()},
};

class Algorithms : public ::testing::TestWithParam<ProgramCase> {};
TEST_P(Algorithms, PrintsExactly) { harness::check(GetParam()); }
INSTANTIATE_TEST_SUITE_P(Table, Algorithms, ::testing::ValuesIn(fixed_output), harness::CaseName());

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
    {"modtwo_longest_chain_negative", "modtwo", "-9999\n", parity_prompt + "The number -9999 is Odd\n",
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
TEST_P(TypedNumber, AnswersOnTheDesktopStack) {
  const ProgramCase& row = GetParam();
  harness::Launch launch;
  launch.program = row.program;
  launch.input = row.input;
  launch.launcher = desktop_stack;
  const harness::Outcome outcome = harness::run(launch);
  EXPECT_TRUE(outcome.out == row.out) << harness::describe_difference(row.out, outcome.out);
  EXPECT_TRUE(outcome.err.empty()) << harness::visible(outcome.err);
  harness::expect_ending(outcome, row.ending);
}
INSTANTIATE_TEST_SUITE_P(Table, TypedNumber, ::testing::ValuesIn(typed_number), harness::CaseName());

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

TEST(Fibonacci, LoopPrintsTheTableAtOnce) {
  harness::check({"rabbitloop", "rabbitloop", "", fibonacci_table(), stays_open()});
}

// The recursion takes seconds for the last lines (tens of seconds under the sanitizers).
TEST(Fibonacci, RecursionPrintsTheSameTable) {
  harness::Launch launch;
  launch.program = "rabbitnest";
  launch.limit = std::chrono::minutes(5);
  const LinesRun run = run_to_lines(launch, 45);
  EXPECT_TRUE(run.outcome.out == fibonacci_table()) << harness::describe_difference(fibonacci_table(), run.outcome.out);
  EXPECT_TRUE(run.outcome.err.empty()) << harness::visible(run.outcome.err);
  harness::expect_ending(run.outcome, stays_open());
}

// ---- Timed searches and sorts -----------------------------------------------------------------

// A printed time is a span of processor time in seconds: never negative, and never longer than the
// whole run took on the wall clock (the programs use one thread).
void expect_plausible_seconds(const std::string& figure, double wall_seconds) {
  const double seconds = std::stod(figure);
  EXPECT_GE(seconds, 0.0) << figure;
  EXPECT_LE(seconds, wall_seconds + 0.01) << figure << " s printed, but the run took " << wall_seconds << " s";
}

// Debian's libfaketime (package faketime): preloaded, it stops the calendar clock at $FAKETIME.
const char* const libfaketime = "/usr/lib/x86_64-linux-gnu/faketime/libfaketime.so.1";

TEST(Seekrace, BothSearchesAgreeAndBothOutcomesOccur) {
  const std::regex shape(
      "Linear versus Binary\nhere is the array\n\n\nLinear Search\n76 was (not )?found\n"
      "Linear search total time (\\d+\\.\\d{6})\n\nBinary\n76 was (not )?found\n"
      "Binary search total time (\\d+\\.\\d{6})\n");
  // Each second seeds other draws; 76 is missing from about a third of all arrays. The runs go
  // side by side: each spends most of its time showing that it stays open.
  std::vector<std::future<LinesRun>> runs;
  for (int second = 0; second < 10; ++second) {
    char when[32];
    std::snprintf(when, sizeof when, "2026-03-01 10:00:%02d", second);
    harness::Launch launch;
    launch.program = "seekrace";
    // The library is preloaded directly: the faketime command would run the program as a child of
    // its own, which ending the command leaves running, and whose processor time is not its own.
    launch.env["LD_PRELOAD"] = libfaketime;
    launch.env["FAKETIME"] = when;
    // The sanitizer build refuses a library preloaded ahead of its runtime unless told that the
    // order is intended.
    const char* asan_options = std::getenv("ASAN_OPTIONS");
    launch.env["ASAN_OPTIONS"] = std::string(asan_options != nullptr ? asan_options : "") + ":verify_asan_link_order=0";
    runs.push_back(std::async(std::launch::async, run_to_lines, launch, 11));
  }
  int found = 0, missing = 0;
  for (int second = 0; second < 10; ++second) {
    const LinesRun run = runs[second].get();
    std::smatch parts;
    ASSERT_TRUE(std::regex_match(run.outcome.out, parts, shape)) << harness::visible(run.outcome.out);
    EXPECT_EQ(parts[1].matched, parts[3].matched) << "the two searches disagree at second " << second;
    (parts[1].matched ? missing : found)++;
    expect_plausible_seconds(parts[2], run.seconds_to_lines);
    expect_plausible_seconds(parts[4], run.seconds_to_lines);
    EXPECT_TRUE(run.outcome.err.empty()) << harness::visible(run.outcome.err);
    harness::expect_ending(run.outcome, stays_open());
  }
  EXPECT_GT(found, 0);
  EXPECT_GT(missing, 0);
}

TEST(Orderrace, TimesBothSortsOnTheDesktopStack) {
  harness::Launch launch;
  launch.program = "orderrace";
  launch.launcher = desktop_stack;
  launch.limit = std::chrono::minutes(2);
  const LinesRun run = run_to_lines(launch, 13);
  const std::regex shape(
      "Insertion versus Qsort\nhere is the array\n\n\nInsertion sort\nHere is the sorted array\n\n"
      "Insertion sort total time (\\d+\\.\\d{6})\n\nQsort\nHere is the sorted array\n\n"
      "Qsort total time (\\d+\\.\\d{6})\n");
  std::smatch parts;
  ASSERT_TRUE(std::regex_match(run.outcome.out, parts, shape)) << harness::visible(run.outcome.out);
  expect_plausible_seconds(parts[1], run.seconds_to_lines);
  expect_plausible_seconds(parts[2], run.seconds_to_lines);
  // Some 600 million element moves cannot take less than one clock tick: the sort really ran.
  EXPECT_GT(std::stod(parts[1]), 0.0);
  EXPECT_TRUE(run.outcome.err.empty()) << harness::visible(run.outcome.err);
  harness::expect_ending(run.outcome, stays_open());
}

}  // namespace
