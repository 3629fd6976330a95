/*
 * Runs one program per object for the tests, with its standard streams tied to files instead of
 * pipes, so a program that prints a lot never blocks on an unread pipe. The constructor opens the
 * files and starts the child; waits then sleep until a watched folder changes, the child ends or a
 * time cap passes, and test their condition again. Output is read back from the files at any
 * moment. The child's end is recorded in one place, the running check, on which the waits, signals
 * and killing rely. The free function at the end chains these steps: start, wait, kill, read.
 */
#include "process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <system_error>
#include <utility>  // boost 1.74 uses std::exchange without including it

#include <boost/process/args.hpp>
#include <boost/process/child.hpp>
#include <boost/process/exe.hpp>
#include <boost/process/extend.hpp>
#include <boost/process/search_path.hpp>
#include <gtest/gtest.h>

#include "run_program.h"

namespace hubtest {

namespace bp = boost::process;
using Clock = std::chrono::steady_clock;

namespace {

// The child's whole environment, built in the parent and handed to execve, and what the child sets
// up between fork and exec: its standard streams, a process group of its own, SIGPIPE at its
// default action and no signal blocked (as a shell starts a program, whatever the test process
// ignores or blocks), and no descriptor of the test's (a device's socket, say) kept open across
// the exec. Only async-signal-safe calls in the child.
struct ChildSetup : bp::extend::handler {
  std::vector<std::string> entries;
  // Points into the strings of entries, so entries must not change once this is filled: a growing
  // vector would move the strings.
  std::vector<char*> pointers;
  int in = -1, out = -1, err = -1;
  std::string directory;

  // An inherited variable is dropped when it is overridden or unset; overrides are added last, so
  // a name in both lists is still set. With PATH=/bin inherited and PATH=/x given, the child sees
  // only PATH=/x.
  ChildSetup(const std::map<std::string, std::string>& overrides, const std::vector<std::string>& unset) {
    for (char** entry = environ; *entry != nullptr; ++entry) {
      const std::string text(*entry);
      const std::string name = text.substr(0, text.find('='));
      if (overrides.count(name) == 0 && std::find(unset.begin(), unset.end(), name) == unset.end()) {
        entries.push_back(text);
      }
    }
    for (const auto& [name, value] : overrides) entries.push_back(name + "=" + value);
    for (std::string& entry : entries) pointers.push_back(entry.data());
    pointers.push_back(nullptr);
  }
  template <class Executor>
  void on_setup(Executor& exec) const {
    // Called in the parent before the fork, since building strings allocates memory, which the
    // child must not do.
    exec.env = const_cast<char**>(pointers.data());
  }
  template <class Executor>
  void on_exec_setup(Executor&) const {
    ::dup2(in, 0);
    ::dup2(out, 1);
    ::dup2(err, 2);
    // The parent's descriptors are close-on-exec. dup2 onto a different number clears that flag,
    // but onto the same number it does nothing, and exec would then close the stream.
    for (int fd = 0; fd < 3; ++fd) ::fcntl(fd, F_SETFD, 0);
    ::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
    ::setpgid(0, 0);
    struct sigaction default_action {};
    // An ignored signal stays ignored across exec, and so does the signal mask, so both are reset
    // explicitly.
    default_action.sa_handler = SIG_DFL;
    ::sigaction(SIGPIPE, &default_action, nullptr);
    sigset_t none;
    ::sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    // The streams are already open, so their relative paths belong to the test's folder, not this
    // one. A failed change shows as exit status 127.
    if (!directory.empty() && ::chdir(directory.c_str()) != 0) ::_exit(127);
  }
};

int open_for_child(const std::string& path, int flags) { return ::open(path.c_str(), flags | O_CLOEXEC, 0600); }

// Windows text made Unix text: CR LF becomes LF. Sets `bare` when a LF came without its CR.
std::string from_windows_text(const std::string& text, bool& bare) {
  std::string lines;
  lines.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Only a CR directly before a LF is dropped; a lone CR stays. "a\r\nb\n" becomes "a\nb\n" and
    // sets bare because of the second LF.
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
    if (text[i] == '\n' && (i == 0 || text[i - 1] != '\r')) bare = true;
    lines += text[i];
  }
  return lines;
}

// Wakes a wait when a file in one of some folders changes.
class FolderWatch {
 public:
  explicit FolderWatch(const std::vector<std::string>& folders) {
    // Without folders there is no descriptor, and sleep becomes a plain timed pause. The same
    // happens when inotify cannot be set up.
    if (folders.empty()) return;
    fd_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    for (const std::string& folder : folders) {
      if (fd_ >= 0)
        inotify_add_watch(fd_, folder.c_str(),
                          IN_MODIFY | IN_CLOSE_WRITE | IN_CREATE | IN_MOVED_TO | IN_MOVED_FROM | IN_DELETE | IN_ATTRIB);
    }
  }
  ~FolderWatch() {
    if (fd_ >= 0) ::close(fd_);
  }
  FolderWatch(const FolderWatch&) = delete;
  FolderWatch& operator=(const FolderWatch&) = delete;

  // Sleeps until a change, the other descriptor (-1: none) becomes readable, or `most` passes.
  void sleep(std::chrono::milliseconds most, int other = -1) const {
    pollfd fds[2];
    int count = 0;
    if (fd_ >= 0) fds[count++] = {fd_, POLLIN, 0};
    if (other >= 0) fds[count++] = {other, POLLIN, 0};
    ::poll(fds, static_cast<nfds_t>(count), static_cast<int>(std::max<long long>(most.count(), 0)));
    // The events are read only to empty the queue, or the next poll would return at once; what
    // changed is left to the caller's condition. The non-blocking descriptor ends the loop.
    char events[4096];
    if (fd_ >= 0)
      while (::read(fd_, events, sizeof events) > 0) {
      }
  }

 private:
  int fd_ = -1;
};

std::string folder_of(const std::string& path) {
  // A bare file name such as "out.txt" has an empty parent, which inotify cannot watch; "." stands
  // in for it.
  const std::string folder = std::filesystem::path(path).parent_path().string();
  return folder.empty() ? "." : folder;
}

}  // namespace

struct Process::Child {
  bp::child child;
};

Command course_program(const std::string& name, std::vector<std::string> args) {
  Command command;
  const char* launcher = std::getenv("COURSE_LAUNCHER");
  // The launcher is split at white space only, without quoting: "a -b" puts the two words a and -b
  // before the program's path.
  std::istringstream words(launcher != nullptr ? launcher : "");
  for (std::string word; words >> word;) command.argv.push_back(word);
  command.argv.push_back(harness::program_path(name));
  command.argv.insert(command.argv.end(), args.begin(), args.end());
  command.windows_text = harness::windows_target();
  const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info();
  // Outside a running test there is no test name to compare, so the check is skipped.
  if (test != nullptr) {
    const std::string test_name = std::string(test->test_suite_name()) + "." + test->name();
    EXPECT_TRUE(harness::names_program(test_name, name))
        << test_name << " runs " << name << " without carrying its name, so ./check " << name
        << " would not run it: name the row or the suite after the program";
  }
  return command;
}

bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit,
                const std::vector<std::string>& folders, std::chrono::milliseconds every) {
  const auto deadline = Clock::now() + limit;
  // Watching begins before the first check, so a change between a check and the sleep still wakes
  // it.
  const FolderWatch watch(folders);
  for (;;) {
    if (done()) return true;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    // The condition gets a last look after the limit; less than a millisecond left counts as none.
    if (left.count() <= 0) return done();
    // The cap on each sleep lets conditions that no folder change announces be noticed too.
    watch.sleep(std::min(left, every));
  }
}

// Every failure here is reported to gtest and leaves child_ empty, which the other methods test
// before using it.
Process::Process(Command command) : command_(std::move(command)) {
  if (command_.argv.empty()) {
    ADD_FAILURE() << "no program to run";
    return;
  }
  char pattern[] = "/tmp/hubtest-run-XXXXXX";
  if (mkdtemp(pattern) == nullptr) {
    ADD_FAILURE() << "cannot make a folder for a program's files";
    return;
  }
  own_folder_ = pattern;
  out_path_ = command_.out_file.empty() ? own_folder_ + "/out" : command_.out_file;
  err_path_ = command_.errors_with_output ? out_path_
              : command_.err_file.empty() ? own_folder_ + "/err"
                                          : command_.err_file;

  ChildSetup setup(command_.env, command_.unset);
  setup.directory = command_.directory;
  if (command_.input.empty()) {
    setup.in = open_for_child("/dev/null", O_RDONLY);
  } else {
    const std::string input = own_folder_ + "/in";
    // The temporary stream closes at the end of this statement, so the whole input is on disk
    // before the child's descriptor is opened.
    std::ofstream(input, std::ios::binary) << command_.input;
    setup.in = open_for_child(input, O_RDONLY);
  }
  setup.out = open_for_child(out_path_, O_WRONLY | O_CREAT | O_TRUNC);
  // One shared descriptor means one file offset, so output and errors follow each other instead of
  // overwriting each other.
  setup.err = err_path_ == out_path_ ? setup.out : open_for_child(err_path_, O_WRONLY | O_CREAT | O_TRUNC);
  if (setup.in < 0 || setup.out < 0 || setup.err < 0) {
    ADD_FAILURE() << "cannot open the standard streams for " << command_line();
  } else {
    const std::vector<std::string> args(command_.argv.begin() + 1, command_.argv.end());
    // A name without a folder is looked up in the test's PATH, as a shell would.
    const std::string& name = command_.argv[0];
    // An override of PATH in the command does not affect this lookup. A name not found is passed
    // on unchanged, so that starting it reports the error.
    const std::string program = name.find('/') != std::string::npos ? name : bp::search_path(name).string();
    std::error_code error;
    bp::child child(bp::exe = program.empty() ? name : program, bp::args = args, setup, error);
    if (error) {
      ADD_FAILURE() << "cannot run " << command_line() << ": " << error.message();
    } else {
      pid_ = child.id();
      child_ = std::make_unique<Child>(Child{std::move(child)});
      pidfd_ = static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0));  // -1 where the system has none
    }
  }
  // The child has its own copies by now. A shared output descriptor is listed once, so it is not
  // closed twice.
  for (const int fd : {setup.in, setup.out, setup.err == setup.out ? -1 : setup.err}) {
    if (fd >= 0) ::close(fd);
  }
}

Process::~Process() {
  // The order matters: the output is final only after the end, and the text check reads files that
  // the folder's removal may delete.
  end();
  check_windows_text();
  if (pidfd_ >= 0) ::close(pidfd_);
  if (!own_folder_.empty()) {
    std::error_code ignored;
    std::filesystem::remove_all(own_folder_, ignored);
  }
}

// Appends what was written since the last call to sink and returns everything so far. With offset
// 10 and a file of 15 bytes, 5 are read and offset becomes 15. A file that cannot be opened adds
// nothing.
std::string Process::read_new(const std::string& path, std::string& sink, long long& offset) const {
  std::ifstream file(path, std::ios::binary);
  if (file) {
    file.seekg(offset);
    std::ostringstream more;
    more << file.rdbuf();
    const std::string text = more.str();
    sink += text;
    offset += static_cast<long long>(text.size());
  }
  if (!command_.windows_text) return sink;
  bool bare = false;
  // The whole raw text is converted each time, so a CR LF split between two reads still becomes
  // one LF.
  return from_windows_text(sink, bare);
}

std::string Process::command_line() const {
  std::string line;
  for (const std::string& word : command_.argv) line += (line.empty() ? "" : " ") + word;
  return line;
}

std::string Process::out() { return read_new(out_path_, out_raw_, out_offset_); }

std::string Process::err() {
  // The errors are already in the output file; returning them here too would count them twice in
  // wait_for.
  if (err_path_ == out_path_) return "";
  return read_new(err_path_, err_raw_, err_offset_);
}

// Notices the end, reaps the child and keeps its status; after that the answer stays false without
// asking again.
bool Process::running() {
  if (!child_ || exited_) return false;
  std::error_code error;
  if (child_->child.running(error)) return true;
  exited_ = true;
  // This is the raw wait status, in which exit code and signal are packed together: exit(3) gives
  // 768, from which WEXITSTATUS takes 3. Only one of the two fields is set.
  const int status = child_->child.native_exit_code();
  if (WIFEXITED(status)) exit_status_ = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) end_signal_ = WTERMSIG(status);
  return false;
}

bool Process::wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit,
                         const std::vector<std::string>& folders) {
  // The folders of the output files are added, so whatever the program prints wakes the wait.
  std::vector<std::string> watched = folders;
  watched.push_back(folder_of(out_path_));
  if (folder_of(err_path_) != folder_of(out_path_)) watched.push_back(folder_of(err_path_));
  return wait_watching(done, limit, watched);
}

bool Process::wait_watching(const std::function<bool()>& done, std::chrono::milliseconds limit,
                            const std::vector<std::string>& watched) {
  const auto deadline = Clock::now() + limit;
  const FolderWatch watch(watched);
  for (;;) {
    if (done()) return true;
    // The program may have written its last output between the check above and its end.
    if (!running()) return done();  // one last look at what it left
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return done();
    // The program's end wakes the wait at once where the system gives it a descriptor (pidfd).
    watch.sleep(std::min(left, std::chrono::milliseconds(pidfd_ >= 0 ? 250 : 20)), pidfd_);
  }
}

bool Process::wait(std::chrono::milliseconds limit) {
  if (!child_) return true;
  // Only its end wakes this wait, not its output (a driver may print 70000 lines).
  wait_watching([] { return false; }, limit, {});
  // The condition above never holds, so its result says nothing; only whether the program has
  // ended counts.
  return !running();
}

bool Process::wait_for(const std::string& text, std::chrono::milliseconds limit, std::size_t times) {
  return wait_until(
      [&] {
        const std::string all = out() + err();
        std::size_t count = 0;
        // The search resumes one character further, so overlapping matches count: "aa" occurs
        // twice in "aaa".
        for (std::size_t at = all.find(text); at != std::string::npos; at = all.find(text, at + 1)) ++count;
        return count >= times;
      },
      limit);
}

void Process::signal(int number) const {
  // Until running() reaps the child its pid cannot be reused, so a signal sent before that cannot
  // hit another process.
  if (pid_ > 0 && !exited_) ::kill(pid_, number);
}

void Process::end() {
  // Past this point the whole process group is killed, so helpers that stayed in it end too; the
  // second kill reaches the program even outside that group.
  if (!running()) return;
  ::kill(-pid_, SIGKILL);
  ::kill(pid_, SIGKILL);
  std::error_code ignored;
  child_->child.wait(ignored);
  // Called for its effect: it records the signal that ended the program.
  running();
  ended_ = true;
  // A preloaded libfaketime keeps two small shared-memory files per process, which only a
  // normal exit removes.
  for (const char* name : {"/dev/shm/faketime_shm_", "/dev/shm/sem.faketime_sem_"}) {
    std::filesystem::remove(name + std::to_string(pid_), ignored);
  }
}

void Process::check_windows_text() {
  if (!command_.windows_text || text_checked_ || !child_) return;
  text_checked_ = true;
  // These calls fetch the remaining output into the raw buffers; their converted results are not
  // needed, as conversion hides the line ends being checked.
  out();
  err();
  for (const auto& [raw, stream] : {std::pair{&out_raw_, "standard output"}, std::pair{&err_raw_, "standard error"}}) {
    bool bare = false;
    from_windows_text(*raw, bare);
    EXPECT_FALSE(bare) << "a line end without CR in the " << stream << " of " << command_line();
  }
}

Finished run(Command command, std::chrono::milliseconds limit, const std::function<bool(Process&)>& done) {
  Process process(std::move(command));
  Finished finished;
  if (!process.started()) return finished;
  // Without a done function the condition stays false, and the wait lasts until the program ends
  // or the limit passes.
  finished.done = process.wait_until([&] { return done && done(process); }, limit);
  // Killing comes before reading, so the output collected below is complete.
  process.end();
  finished.out = process.out();
  finished.err = process.err();
  finished.exited = process.exited();
  finished.exit_status = process.exit_status();
  finished.signal = process.end_signal();
  return finished;
}

}  // namespace hubtest
