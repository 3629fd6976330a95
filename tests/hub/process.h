// The one way the hub tests run a program (a hub script, a shell command, the client's driver, a
// monitor, skypost, the demo): on Boost.Process, as the harness runs the course's programs, with
// the environment built here and handed over whole (so that a secret passed in it never stands in
// a command line), standard input from a text, standard output and standard error to files that
// the test reads while the program runs, and the program in a process group of its own, which is
// ended as a whole when the program is still running at its end. Waits end on conditions: a
// change in a watched folder (inotify) or the program's end (pidfd) wakes them, and a deadline
// bounds them.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace hubtest {

struct Command {
  std::vector<std::string> argv;                // the program (a path, or a name looked up in PATH) and its arguments
  std::map<std::string, std::string> env = {};  // set for the program, over the test's own environment
  std::vector<std::string> unset = {};          // left out of the program's environment
  std::string input = {};                       // its standard input, then end of file
  std::string directory = {};                   // its working directory (empty: the test's)
  // Files for standard output and standard error (empty: files of the runner's own, removed with
  // the Process).
  std::string out_file = {};
  std::string err_file = {};
  // Standard error goes where standard output goes (2>&1): one file, in order, that out() gives.
  bool errors_with_output = false;
  // Its output is Windows text (a Windows program under Wine): every line end must be CR LF (a
  // failure is recorded otherwise, once the program has ended) and is given back as LF.
  bool windows_text = false;
};

// A command for one of the course's programs (skypost): harness::program_path, under
// $COURSE_LAUNCHER (Wine for the Windows build), as harness::run starts it. The running test must
// carry the program's name (harness::names_program), so that ./check NAME runs it.
Command course_program(const std::string& name, std::vector<std::string> args = {});

// Waits until `done` holds or the limit passes; gives its last answer. It is asked again whenever a
// file in one of the folders changes, and at least every `every` (for conditions that no file
// shows).
bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit,
                const std::vector<std::string>& folders = {},
                std::chrono::milliseconds every = std::chrono::milliseconds(250));

class Process {
 public:
  // Starts the program at once (a gtest failure when it cannot be started).
  explicit Process(Command command);
  // A program still running is ended, with every process of its group.
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  bool started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }

  // What it has written so far.
  std::string out();
  std::string err();

  bool running();
  // Waits until it ends; false when the limit passes first.
  bool wait(std::chrono::milliseconds limit);
  // Waits until its standard output and standard error together hold the text `times` times;
  // false when the limit passes or it ends without.
  bool wait_for(const std::string& text, std::chrono::milliseconds limit, std::size_t times = 1);
  // Waits until `done` holds; asked again whenever the program writes, one of the folders changes
  // or the program ends. False when the limit passes, or the program ended, without.
  bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit,
                  const std::vector<std::string>& folders = {});

  void signal(int number) const;
  // Ends it and its process group at once (SIGKILL) if it still runs, and reaps it.
  void end();

  // Once it has ended: whether by itself (not ended by end()), its exit status (0 to 255) when it
  // exited, or the signal that ended it.
  bool exited() const { return exited_ && !ended_; }
  int exit_status() const { return exit_status_; }
  int end_signal() const { return end_signal_; }

 private:
  struct Child;
  std::string read_new(const std::string& path, std::string& sink, long long& offset) const;
  bool wait_watching(const std::function<bool()>& done, std::chrono::milliseconds limit,
                     const std::vector<std::string>& folders);
  void check_windows_text();
  std::string command_line() const;

  Command command_;
  std::string own_folder_;  // the runner's own files: input, and output unless the command names files
  std::string out_path_, err_path_;
  std::string out_raw_, err_raw_;
  long long out_offset_ = 0, err_offset_ = 0;
  std::unique_ptr<Child> child_;
  pid_t pid_ = -1;
  int pidfd_ = -1;
  bool exited_ = false;  // reaped
  bool ended_ = false;   // by end()
  int exit_status_ = -1;
  int end_signal_ = 0;
  bool text_checked_ = false;
};

// What a program run to its end printed, and how it ended.
struct Finished {
  std::string out;
  std::string err;
  bool exited = false;   // it ended by itself
  int exit_status = -1;  // its status when it exited normally
  int signal = 0;        // the signal that ended it by itself, if one did
  bool done = false;     // `done` held, and the program was ended then
};

// Runs a program until it ends by itself, or until `done` (asked whenever it writes) holds, or the
// limit passes; a program still running then is ended with its process group.
Finished run(Command command, std::chrono::milliseconds limit = std::chrono::seconds(60),
             const std::function<bool(Process&)>& done = {});

}  // namespace hubtest
