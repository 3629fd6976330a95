// Table-driven checks of a program's console behaviour: each row names a program, its input and
// the exact bytes it must print, and how it must end.
#pragma once

#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "run_program.h"

namespace harness {

struct Ending {
  bool stays_open = false;
  int status = 0;
};
inline Ending returns(int status) { return Ending{false, status}; }
inline Ending stays_open() { return Ending{true, 0}; }

struct ProgramCase {
  std::string name;                // unique within a table: letters, digits and '_'
  std::string program;
  std::string input;
  std::string out;                 // expected standard output, byte for byte
  Ending ending;
  std::vector<std::string> args = {};
  std::string err = {};            // expected standard error, byte for byte
};

// Runs the program of a row and checks its output, error output and ending.
void check(const ProgramCase& row);

// Checks how a run ended: by itself with the given status, or by staying open while using next to
// no processor time.
void expect_ending(const Outcome& outcome, const Ending& ending);

// gtest name generator for tables of ProgramCase.
struct CaseName {
  std::string operator()(const ::testing::TestParamInfo<ProgramCase>& info) const { return info.param.name; }
};

inline void PrintTo(const ProgramCase& row, std::ostream* os) { *os << row.program << " (" << row.name << ")"; }

}  // namespace harness
