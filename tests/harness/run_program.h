// Runs a built program as a separate process, the way a user at a console would: with given
// standard input, arguments and environment, capturing standard output and standard error apart.
#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace harness {

struct Launch {
  std::string program{};                    // a program name (looked up in the build's bin folder) or a path
  std::vector<std::string> args{};
  std::string input{};                      // written to standard input, which is then closed
  std::map<std::string, std::string> env{};   // added to (or replacing in) the test's own environment
  std::vector<std::string> launcher{};        // a command to run the program under: faketime, valgrind, ...
  // A program that is still running and has printed nothing for this long counts as "open".
  std::chrono::milliseconds quiet{500};
  // Hard limit for the whole run; a program still printing then is ended and reported as open.
  std::chrono::milliseconds limit{20000};
  std::string working_directory{};            // empty: the test's own
};

struct Outcome {
  std::string out;
  std::string err;
  bool exited = false;            // the program ended by itself
  int exit_status = -1;           // its status (0 to 255) when it exited normally
  int signal = 0;                 // the signal that ended it by itself, if one did
  bool stayed_open = false;       // it was still running when its output was complete; we ended it
  double open_seconds = 0;        // how long it was watched while open
  double cpu_seconds_open = 0;    // processor time it used during that time
};

Outcome run(const Launch& launch);

// Full path of a built program: $COURSE_BIN_DIR/<name>, or the build's bin folder.
std::string program_path(const std::string& name);

}  // namespace harness
