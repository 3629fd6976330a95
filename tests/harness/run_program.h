// Runs a built program as a separate process, the way a user at a console would: with given
// standard input, arguments and environment, capturing standard output and standard error apart.
#pragma once

#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace harness {

// A program that stays open says so (platform/stay_open.h): the harness hands it a pipe and waits
// for its word. Where no word can come (Windows programs under Wine) a program whose output is
// complete and that has printed nothing for this long counts as open instead.
inline constexpr std::chrono::milliseconds silence_means_open{1000};

// How long a program that said it stays open is watched before it is ended: it must print nothing
// more, keep running and use next to no processor time.
inline constexpr std::chrono::milliseconds open_watch{200};

struct Launch {
  std::string program{};  // a program name (looked up in the build's bin folder) or a path
  std::vector<std::string> args{};
  std::string input{};                       // written to standard input, which is then closed
  std::map<std::string, std::string> env{};  // added to (or replacing in) the test's own environment
  // A command to run the program under: faketime, valgrind, ... It runs outside COURSE_LAUNCHER,
  // so that faketime also acts on Wine.
  std::vector<std::string> launcher{};
  // Where no word can come: output is complete only once standard output holds this many line
  // ends, however long apart they come (up to `limit`); only then does silence count.
  int lines = 0;
  // Limit for the whole run: a program still running then, without having said it stays open,
  // is ended (a program that runs for ever, or one that hangs).
  std::chrono::milliseconds limit{20000};
  std::string working_directory{};  // empty: the test's own
};

struct Outcome {
  std::string out;
  std::string err;
  bool exited = false;          // the program ended by itself
  int exit_status = -1;         // its status (0 to 255) when it exited normally
  int signal = 0;               // the signal that ended it by itself, if one did
  bool said_open = false;       // it said it stays open (where no word can come: fell silent)
  double output_seconds = 0;    // from the start to the last output
  double open_seconds = 0;      // from its last output until it was ended (not exited: ended by us)
  double cpu_seconds_open = 0;  // processor time it used during that time
};

// Runs a program until it exits, says it stays open (and has been watched for open_watch), or
// reaches its limit; a program still running then is ended. Under COURSE_TARGET=windows every line end in its standard
// output and standard error must be CR LF (a failure is recorded otherwise) and is given back as LF, so that the same
// expectations apply on both targets.
Outcome run(const Launch& launch);

// True when a test's name (suite.test, as ctest shows it, with any prefix) carries a program's name
// as a word: "kinds" in Table/Basics.PrintsExactly/kinds or kinds_no_input, "Kinds" in
// KindsPrints.Exactly or ReadsKinds.All. ./check NAME runs the tests that carry NAME (by the same
// rule, in its shell), so run() fails a test that runs a program of the course without naming it.
bool names_program(const std::string& test_name, const std::string& program);

// Full path of a built program: $COURSE_BIN_DIR/<name>, or the build's bin folder.
std::string program_path(const std::string& name);

// A launcher that runs a program on a faked clock by preloading libfaketime (Debian package
// faketime) into the program itself: "2026-03-01 10:00:00" stops the calendar clock there, and
// "+0 x10" runs every clock ten times as fast. The faketime command would instead run the program
// as its child and leave shared-memory files behind whenever it is ended.
std::vector<std::string> faked_clock(const std::string& setting);

// A launcher (faked_clock) whose calendar clock stands still `second` seconds after one fixed
// moment, 2026-03-01 10:00:00. Programs that seed their draws from the time in seconds draw alike
// in every run at the same second and (mostly) otherwise at another, however slowly they start.
std::vector<std::string> frozen_clock(int second = 0);

// True when the programs under test are the Windows build, run under Wine (COURSE_TARGET=windows).
bool windows_target();

// The Wine prefix of the Windows build's tests: $WINEPREFIX, or the one the test run prepares.
std::string wine_prefix();

// The folder that stands for drive c: for the programs of one test, while the object lives.
// Linux: a new temporary folder, given to the programs as DRIVE_C through env(), removed at the end.
// Windows: the Wine prefix's drive_c, held for this test alone (test processes running at the same
// time wait for each other); what the test leaves there is removed at the end.
class DriveC {
 public:
  DriveC();
  ~DriveC();
  DriveC(const DriveC&) = delete;
  DriveC& operator=(const DriveC&) = delete;
  const std::filesystem::path& root() const { return root_; }
  // To be added to a Launch's env.
  std::map<std::string, std::string> env() const;

 private:
  std::filesystem::path root_;
  std::vector<std::filesystem::path> present_before_;  // Windows: what the test must leave alone
  int lock_ = -1;
};

}  // namespace harness
