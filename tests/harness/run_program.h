// Runs a built program as a separate process, the way a user at a console would: with given
// standard input, arguments and environment, capturing standard output and standard error apart.
#pragma once

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace harness {

// How long a running program must print nothing to count as open, unless its Launch says. A program
// of this machine that keeps its console open is told open from its sleep at once (see run()), so
// silence decides only for the others, and a long wait lets a program slowed down (by the
// sanitizers, by a busy machine) finish first. Under Wine or another COURSE_LAUNCHER silence alone
// tells, as it does where /proc does not show a process's sleep (a hardened kernel or container).
inline constexpr std::chrono::milliseconds default_quiet{5000};
inline constexpr std::chrono::milliseconds default_quiet_launched{500};
inline constexpr std::chrono::milliseconds default_quiet_unseen{2000};

struct Launch {
  std::string program{};  // a program name (looked up in the build's bin folder) or a path
  std::vector<std::string> args{};
  std::string input{};                       // written to standard input, which is then closed
  std::map<std::string, std::string> env{};  // added to (or replacing in) the test's own environment
  // A command to run the program under: faketime, valgrind, ... It runs outside COURSE_LAUNCHER,
  // so that faketime also acts on Wine.
  std::vector<std::string> launcher{};
  // A program that is still running and has printed nothing for this long counts as "open"
  // (unset: default_quiet, default_quiet_launched under a COURSE_LAUNCHER, default_quiet_unseen
  // where /proc does not show a process's sleep).
  std::optional<std::chrono::milliseconds> quiet{};
  // Output is complete only once standard output holds this many line ends, however long apart
  // they come (up to `limit`); only then does `quiet` start to count.
  int lines = 0;
  // Hard limit for the whole run; a program still printing then is ended and reported as open.
  std::chrono::milliseconds limit{20000};
  std::string working_directory{};  // empty: the test's own
};

struct Outcome {
  std::string out;
  std::string err;
  bool exited = false;          // the program ended by itself
  int exit_status = -1;         // its status (0 to 255) when it exited normally
  int signal = 0;               // the signal that ended it by itself, if one did
  bool stayed_open = false;     // it was still running when its output was complete; we ended it
  bool seen_asleep = false;     // ... and was seen asleep for an hour, so not its silence told
  double output_seconds = 0;    // from the start to the last output
  double open_seconds = 0;      // how long it was watched while open
  double cpu_seconds_open = 0;  // processor time it used during that time
};

// Runs a program. Under COURSE_TARGET=windows every line end in its standard output and standard
// error must be CR LF (a failure is recorded otherwise) and is given back as LF, so that the same
// expectations apply on both targets.
Outcome run(const Launch& launch);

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

// True where /proc shows a process's system call and memory (a hardened kernel or container may
// refuse): then a program that keeps its console open is told open from its sleep.
bool sleep_visible();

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
