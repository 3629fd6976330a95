/*
 * Runs a table row as a separate process and turns departures from its expected output and ending
 * into test failures. check() completes the launch, runs it and passes the outcome to
 * expect_ending(). The checks are non-fatal, so one run can report several mismatches.
 */
#include "program_case.h"

#include "visible.h"

namespace harness {

void expect_ending(const Outcome& outcome, const Ending& ending) {
  if (ending.kind != Ending::Kind::returns) {
    EXPECT_FALSE(outcome.exited) << "the program ended (status " << outcome.exit_status << ", signal " << outcome.signal
                                 << ") instead of staying open";
    // With 0.2 s open, the processor limit below is 0.05 + 0.2 * 0.2 = 0.09 s. An exited program
    // leaves both figures at 0 and passes it.
    if (ending.kind == Ending::Kind::stays_open) {
      EXPECT_TRUE(outcome.said_open) << "the program did not say that it stays open";
    } else {
      EXPECT_FALSE(outcome.said_open) << "the program said it stays open instead of running on";
    }
    // A program that waits by sleeping uses a few milliseconds; one that spins uses the whole time.
    EXPECT_LT(outcome.cpu_seconds_open, 0.05 + 0.2 * outcome.open_seconds)
        << "the program used " << outcome.cpu_seconds_open << " s of processor time in " << outcome.open_seconds
        << " s while waiting";
  } else {
    EXPECT_TRUE(outcome.exited) << "the program was still running after its output was complete";
    // A signal leaves exit_status at -1, so the status check then fails too.
    EXPECT_EQ(outcome.signal, 0) << "the program was ended by signal " << outcome.signal;
    EXPECT_EQ(outcome.exit_status, ending.status);
  }
}

void check(const ProgramCase& row, Launch how) {
  how.program = row.program;
  how.args = row.args;
  how.input = row.input;
  const Outcome outcome = run(how);
  EXPECT_TRUE(outcome.out == row.out) << "standard output of " << row.program << "\n"
                                      << describe_difference(row.out, outcome.out);
  EXPECT_TRUE(outcome.err == row.err) << "standard error of " << row.program << "\n"
                                      << describe_difference(row.err, outcome.err);
  expect_ending(outcome, row.ending);
}

}  // namespace harness
