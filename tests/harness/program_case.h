// Table-driven checks of a program's console behaviour: each row names a program, its input and
// the exact bytes it must print, and how it must end.
#pragma once

#include <string>
#include <vector>

#include "run_program.h"
#include "table.h"

namespace harness {

// How a program must end: return with a status; say it stays open (platform/stay_open.h), then
// print nothing more and sleep; or run on, working, until it is ended.
struct Ending {
  enum class Kind { returns, stays_open, runs_on };
  Kind kind = Kind::returns;
  int status = 0;
};
inline Ending returns(int status) { return Ending{Ending::Kind::returns, status}; }
inline Ending stays_open() { return Ending{Ending::Kind::stays_open, 0}; }
inline Ending runs_on() { return Ending{Ending::Kind::runs_on, 0}; }

// A row: ProgramCase{"name", "program", input, out, ending, args, err}.
struct ProgramCase : Row {
  std::string program;
  std::string input;
  std::string out;  // expected standard output, byte for byte
  Ending ending;
  std::vector<std::string> args = {};
  std::string err = {};  // expected standard error, byte for byte
};

// Runs the program of a row with its arguments and input and checks its output, error output and
// ending. `how` holds what a whole table runs its rows with: a launcher, environment, time limits.
void check(const ProgramCase& row, Launch how = {});

// Checks how a run ended: by itself with the given status, or by staying open (said so, or running
// on until its limit) while using next to no processor time.
void expect_ending(const Outcome& outcome, const Ending& ending);

}  // namespace harness
