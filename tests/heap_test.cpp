// Heap blocks: contact cards, one integer, a growing text, a block walked by a cursor. Besides the
// console output, the programs run under valgrind (every block released once, through the pointer
// the heap returned, before the endless wait) and with a heap that refuses a request.
#include <cstdlib>
#include <string>
#include <vector>

#include "program_case.h"
#include "run_program.h"
#include "stay_open.h"

using harness::ProgramCase;
using harness::returns;
using harness::stays_open;

namespace {

// The programs under test carry the sanitizers: this test's own build does, or the release build's
// test runs the sanitizer build's programs (COURSE_TARGET=asan).
bool programs_sanitized() {
#if defined(__SANITIZE_ADDRESS__)
  return true;
#else
  const char* target = std::getenv("COURSE_TARGET");
  return target != nullptr && std::string(target) == "asan";
#endif
}

const std::string nora = "Nora\n1 Smith St.\nSmall Town, CT, 02030\n555-555-5555\nnora@example.com\n";
const std::string mira = "Mira\n1234 Cedar St.\nBig Bend, MT, 59030\n777-777-5555\nmira.b@example.com\n";
const std::string first_text = "Working with Heap memory is fun!\n";
const std::string joined_text = "Working with Heap memory is fun! Make sure you track the Heap size.\n";
const std::string value_line = "The current value pointed to in the Heap is: ";

// Output of a normal run of each program; each then waits without end.
const ProgramCase normal_runs[] = {
    {"cardfile", "cardfile", "", nora + "\n" + mira, stays_open()},
    {"dynint", "dynint", "", "The value stored in the Heap is: 17\n", stays_open()},
    {"growtext", "growtext", "", first_text + joined_text, stays_open()},
    {"dynblock", "dynblock", "", value_line + "4\n" + value_line + "17\n", stays_open()},
};

class HeapNormal : public ::testing::TestWithParam<ProgramCase> {};
TEST_P(HeapNormal, PrintsExactlyAndStaysOpen) { harness::check(GetParam()); }
INSTANTIATE_TEST_SUITE_P(Table, HeapNormal, ::testing::ValuesIn(normal_runs), harness::RowName());

// The shim and valgrind need the program to run natively on this host, without a sanitizer
// runtime (which must come first in the process and keeps its own heap) or another launcher.
std::string why_no_shim() {
  if (programs_sanitized()) {
    return "the sanitizer build's allocator cannot be replaced by a preloaded library, nor run under valgrind";
  }
  const char* launcher = std::getenv("COURSE_LAUNCHER");
  if (launcher != nullptr && *launcher != '\0') {
    return "the programs run under COURSE_LAUNCHER, where the Linux heap shim does not apply";
  }
  return "";
}

struct RefusalCase : harness::Row {
  std::string program;
  std::string refuse;  // HEAP_REFUSE: which of the program's requests the heap refuses
  std::string out;
  harness::Ending ending;
};

const RefusalCase refusals[] = {
    // Nothing is printed before the message, and it has no line end.
    {"cardfile_block", "cardfile", "calloc:1", "Failed to allocate memory", returns(1)},
    {"growtext_first_block", "growtext", "malloc:1", "Failed to allocate memory\n", returns(1)},
    {"growtext_growth", "growtext", "realloc:1", first_text + "Failed to allocate more memory\n", returns(1)},
    {"dynint_silent", "dynint", "malloc:1", "", stays_open()},
    {"dynblock_block", "dynblock", "malloc:1", "Failed to allocate memory\n", stays_open()},
    // A refused request the program never makes changes nothing: the shim itself is harmless.
    {"growtext_unused_calloc", "growtext", "calloc:1", first_text + joined_text, stays_open()},
};

class HeapRefused : public ::testing::TestWithParam<RefusalCase> {};
TEST_P(HeapRefused, ReportsAndEndsAsDescribed) {
  if (const std::string why = why_no_shim(); !why.empty()) GTEST_SKIP() << why;
  const RefusalCase& row = GetParam();
  harness::check(ProgramCase{{row.name}, row.program, "", row.out, row.ending},
                 {.env = {{"LD_PRELOAD", HEAP_REFUSE_LIBRARY}, {"HEAP_REFUSE", row.program + ":" + row.refuse}}});
}
INSTANTIATE_TEST_SUITE_P(Table, HeapRefused, ::testing::ValuesIn(refusals), harness::RowName());

// Under valgrind, the shim ends the program with this status at the moment it starts its endless
// wait; valgrind then counts every block still held (reachable or not) as an error.
constexpr int kIdleStatus = 42;
constexpr int kValgrindError = 99;

// A run under valgrind, whose reports are the program's standard error.
harness::Launch under_valgrind(const std::vector<std::string>& options = {}) {
  harness::Launch launch;
  // No descriptor to say it stays open on: the program ends when it begins to wait, and valgrind's
  // report takes a while after that.
  launch.env = {{"LD_PRELOAD", HEAP_REFUSE_LIBRARY},
                {"HEAP_END_AT_IDLE", std::to_string(kIdleStatus)},
                {STAY_OPEN_FD_VARIABLE, ""}};
  launch.launcher = {"valgrind",
                     "-q",
                     "--leak-check=full",
                     "--show-leak-kinds=all",
                     "--errors-for-leak-kinds=all",
                     "--error-exitcode=" + std::to_string(kValgrindError)};
  launch.launcher.insert(launch.launcher.end(), options.begin(), options.end());
  launch.limit = std::chrono::seconds(60);  // valgrind starts slowly; the run ends by itself
  return launch;
}

class HeapValgrind : public ::testing::TestWithParam<ProgramCase> {};
TEST_P(HeapValgrind, ReleasesEveryBlockOnceBeforeWaiting) {
  if (const std::string why = why_no_shim(); !why.empty()) GTEST_SKIP() << why;
  ProgramCase row = GetParam();
  row.ending = returns(kIdleStatus);
  harness::check(row, under_valgrind());
}
INSTANTIATE_TEST_SUITE_P(Table, HeapValgrind, ::testing::ValuesIn(normal_runs), harness::RowName());

// The check above can fail: a block still held when the wait begins is reported even while a
// pointer to it remains. Here it is the C library's own output buffer, which valgrind otherwise has
// the library release at the end.
TEST(HeapValgrindCheck, ReportsTheBlockDynintStillHoldsWhenTheWaitBegins) {
  if (const std::string why = why_no_shim(); !why.empty()) GTEST_SKIP() << why;
  harness::Launch launch = under_valgrind({"--run-libc-freeres=no"});
  launch.program = "dynint";
  const harness::Outcome outcome = harness::run(launch);
  EXPECT_EQ(outcome.out, "The value stored in the Heap is: 17\n");
  EXPECT_NE(outcome.err.find("are still reachable"), std::string::npos) << outcome.err;
  harness::expect_ending(outcome, returns(kValgrindError));
}

}  // namespace
