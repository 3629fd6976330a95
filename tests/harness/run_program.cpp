#include "run_program.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <optional>
#include <poll.h>
#include <set>
#include <sstream>
#include <stdexcept>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <system_error>
#include <thread>
#include <unistd.h>
#include <utility>

#include <gtest/gtest.h>

#include "stay_open.h"

// Where the tests of the Windows build find its programs and their Wine prefix, unless COURSE_BIN_DIR
// and WINEPREFIX say otherwise (tests/CMakeLists.txt).
#ifndef COURSE_WINDOWS_BIN_DIR_DEFAULT
#define COURSE_WINDOWS_BIN_DIR_DEFAULT ""
#endif
#ifndef COURSE_WINE_PREFIX_DEFAULT
#define COURSE_WINE_PREFIX_DEFAULT ""
#endif

namespace harness {

using Clock = std::chrono::steady_clock;

namespace {

// Processor time (user and system) used so far by the running processes of a process group, in
// seconds: a launcher may run the program as its child.
double cpu_seconds(int group) {
  double ticks = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    if (!std::getline(stat, line)) continue;
    // The command name may hold blanks and parentheses; the fields we need follow the last ')'.
    std::istringstream fields(line.substr(line.rfind(')') + 2));
    std::string field;
    unsigned long long user = 0, system = 0;
    bool member = false;
    for (int index = 3; fields >> field; ++index) {
      if (index == 5) member = std::stoll(field) == group;
      if (index == 14) user = std::stoull(field);
      if (index == 15) {
        system = std::stoull(field);
        break;
      }
    }
    if (member) ticks += static_cast<double>(user + system);
  }
  return ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
}

std::vector<std::string> split_words(const char* text) {
  std::vector<std::string> words;
  std::istringstream stream(text == nullptr ? "" : text);
  for (std::string word; stream >> word;) words.push_back(word);
  return words;
}

double seconds_between(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration<double>(to - from).count();
}

// Text-mode output of a Windows program: every LF must follow a CR. Gives the text with LF line ends.
std::string from_windows_text(const std::string& text, const char* stream, const std::string& program) {
  std::string lines;
  bool reported = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
    if (text[i] == '\n' && (i == 0 || text[i - 1] != '\r') && !reported) {
      ADD_FAILURE() << "a line end without CR (first at byte " << i << ") in the " << stream << " of " << program;
      reported = true;
    }
    lines += text[i];
  }
  return lines;
}

// The child's whole environment, built in the parent and handed to execve, so that a run's variables
// (a connection string among them) never stand in a process's arguments, where every user of the
// machine can read them.
struct ChildEnvironment {
  std::vector<std::string> entries;
  std::vector<char*> pointers;

  explicit ChildEnvironment(const std::map<std::string, std::string>& overrides) {
    for (char** entry = environ; *entry != nullptr; ++entry) {
      const std::string text(*entry);
      const std::string name = text.substr(0, text.find('='));
      // A descriptor named by whoever ran the test is not the child's to write to.
      if (overrides.count(name) == 0 && name != STAY_OPEN_FD_VARIABLE) entries.push_back(text);
    }
    for (const auto& [key, value] : overrides) entries.push_back(key + "=" + value);
    for (std::string& entry : entries) pointers.push_back(entry.data());
    pointers.push_back(nullptr);
  }
};

// A command's arguments as execve takes them (the strings stay the caller's).
std::vector<char*> argument_vector(std::vector<std::string>& command) {
  std::vector<char*> pointers;
  for (std::string& word : command) pointers.push_back(word.data());
  pointers.push_back(nullptr);
  return pointers;
}

// A command without a '/' is looked for in PATH, as a shell looks for it: the first regular file
// there that may be executed. Empty when there is none.
std::string search_path(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::istringstream folders(path != nullptr ? path : "");
  for (std::string folder; std::getline(folders, folder, ':');) {
    const std::string candidate = (folder.empty() ? std::string(".") : folder) + "/" + name;
    struct stat status {};
    if (::stat(candidate.c_str(), &status) == 0 && S_ISREG(status.st_mode) && ::access(candidate.c_str(), X_OK) == 0) {
      return candidate;
    }
  }
  return "";
}

// A pipe whose ends are closed on exec: a child gets one only as its standard stream (or as the
// descriptor it is told of), so that no other program that the test starts holds it.
struct Pipe {
  int read_end = -1;
  int write_end = -1;

  explicit Pipe(const char* what) {
    int ends[2];
    if (pipe2(ends, O_CLOEXEC) != 0) throw std::system_error(errno, std::generic_category(), what);
    read_end = ends[0];
    write_end = ends[1];
  }
  ~Pipe() {
    close_read_end();
    close_write_end();
  }
  Pipe(const Pipe&) = delete;
  Pipe& operator=(const Pipe&) = delete;
  void close_read_end() {
    if (read_end >= 0) ::close(read_end);
    read_end = -1;
  }
  void close_write_end() {
    if (write_end >= 0) ::close(write_end);
    write_end = -1;
  }
};

// The programs of the course (COURSE_PROGRAMS, from tests/CMakeLists.txt), by name.
const std::set<std::string>& course_programs() {
  static const std::set<std::string> names = [] {
    std::set<std::string> set;
    std::istringstream words(COURSE_PROGRAMS);
    for (std::string word; words >> word;) set.insert(word);
    return set;
  }();
  return names;
}

// A test that runs a program of the course must carry its name (see names_program).
void expect_test_named_after(const std::string& program) {
  const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info();
  std::string name = std::filesystem::path(program).filename().string();
  if (name.ends_with(".exe")) name.resize(name.size() - 4);
  if (test == nullptr || course_programs().count(name) == 0) return;
  const std::string test_name = std::string(test->test_suite_name()) + "." + test->name();
  if (!names_program(test_name, name)) {
    ADD_FAILURE() << test_name << " runs " << name << " without carrying its name, so ./check " << name
                  << " would not run it: name the row or the suite after the program";
  }
}

}  // namespace

namespace {

bool ascii_lower_or_digit(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }
bool ascii_upper(char c) { return c >= 'A' && c <= 'Z'; }
bool ascii_letter_or_digit(char c) { return ascii_lower_or_digit(c) || ascii_upper(c); }

// Whether `word` stands in `text` with nothing before it that `joins_before` takes and no lower-case
// letter or digit after it.
bool stands_as_word(const std::string& text, const std::string& word, bool (*joins_before)(char)) {
  for (std::size_t at = text.find(word); at != std::string::npos; at = text.find(word, at + 1)) {
    const std::size_t end = at + word.size();
    if ((at == 0 || !joins_before(text[at - 1])) && (end == text.size() || !ascii_lower_or_digit(text[end]))) {
      return true;
    }
  }
  return false;
}

}  // namespace

bool names_program(const std::string& test_name, const std::string& program) {
  if (program.empty()) return false;
  std::string capitalised = program;
  if (capitalised[0] >= 'a' && capitalised[0] <= 'z') capitalised[0] = static_cast<char>(capitalised[0] - 'a' + 'A');
  // As a word of its own (kinds_no_input, Basics/kinds), or capitalised after a lower-case letter
  // (ReadsKinds, KindsPrints).
  return stands_as_word(test_name, program, ascii_letter_or_digit) ||
         stands_as_word(test_name, capitalised, ascii_upper);
}

std::string program_path(const std::string& name) {
  if (name.find('/') != std::string::npos) {
    return name;
  }
  const char* dir = std::getenv("COURSE_BIN_DIR");
  const char* suffix = std::getenv("COURSE_EXE_SUFFIX");
  const bool windows = windows_target();
  return std::string(dir != nullptr ? dir
                     : windows      ? COURSE_WINDOWS_BIN_DIR_DEFAULT
                                    : COURSE_BIN_DIR_DEFAULT) +
         "/" + name +
         (suffix != nullptr ? suffix
          : windows         ? ".exe"
                            : "");
}

std::vector<std::string> faked_clock(const std::string& setting) {
  // The sanitizer runtime wants to be the first library loaded; for the clock alone the order
  // does not matter.
  const char* asan_options = std::getenv("ASAN_OPTIONS");
  return {"/usr/bin/env", std::string("LD_PRELOAD=") + FAKETIME_LIBRARY, "FAKETIME=" + setting,
          "ASAN_OPTIONS=" + std::string(asan_options != nullptr ? asan_options : "") + ":verify_asan_link_order=0"};
}

std::vector<std::string> frozen_clock(int second) {
  constexpr int start_hour = 10;
  if (second < 0 || second >= (24 - start_hour) * 3600) throw std::out_of_range("frozen_clock: not within the day");
  char setting[32];
  std::snprintf(setting, sizeof setting, "2026-03-01 %02d:%02d:%02d", start_hour + second / 3600, second / 60 % 60,
                second % 60);
  return faked_clock(setting);
}

Outcome run(const Launch& launch) {
  // A program that ends without reading its input must not take the test down with it.
  std::signal(SIGPIPE, SIG_IGN);

  // The test's own launcher (a faked clock, valgrind, ...) comes first, then COURSE_LAUNCHER, which
  // carries Wine and its variables for the whole test run.
  std::vector<std::string> command;
  command.insert(command.end(), launch.launcher.begin(), launch.launcher.end());
  const std::vector<std::string> course_launcher = split_words(std::getenv("COURSE_LAUNCHER"));
  command.insert(command.end(), course_launcher.begin(), course_launcher.end());
  command.push_back(program_path(launch.program));
  command.insert(command.end(), launch.args.begin(), launch.args.end());
  // A command without a '/' is found in PATH; the program gets the path it was started from as
  // its first argument.
  if (command.front().find('/') == std::string::npos) command.front() = search_path(command.front());
  const std::string executable = command.front();
  expect_test_named_after(launch.program);

  // A Windows program cannot write to a descriptor of ours: its silence tells. A test that names a
  // descriptor itself (or none, with an empty value) gets no word: its program runs to its end or
  // its limit.
  const bool silence_tells = windows_target();
  const bool word_can_come = !silence_tells && launch.env.count(STAY_OPEN_FD_VARIABLE) == 0;
  // The pipe on which a program says it stays open: the harness reads one end; the child alone gets
  // the other, kept open across its exec under the number that its environment names.
  Pipe word_pipe("cannot make the pipe for a program's word");
  std::map<std::string, std::string> env = launch.env;
  if (word_can_come) env[STAY_OPEN_FD_VARIABLE] = std::to_string(word_pipe.write_end);

  Pipe out_pipe("cannot make the pipe for standard output"), err_pipe("cannot make the pipe for standard error"),
      in_pipe("cannot make the pipe for standard input");
  // A failure between fork and exec comes back on this one as the child's errno.
  Pipe start_pipe("cannot make the pipe for a program's start");
  const ChildEnvironment environment(env);
  std::vector<char*> argv = argument_vector(command);
  const char* const folder = launch.working_directory.empty() ? nullptr : launch.working_directory.c_str();

  const pid_t pid = ::fork();
  if (pid < 0) throw std::system_error(errno, std::generic_category(), "cannot start " + executable);
  if (pid == 0) {
    // The child: only calls that are safe between fork and exec. The program and everything it
    // starts form one process group, which is ended as a whole. It starts with SIGPIPE at its
    // default action, as a shell starts it: the harness ignores SIGPIPE itself, which a child
    // would otherwise inherit.
    ::setpgid(0, 0);
    std::signal(SIGPIPE, SIG_DFL);
    // A pipe's end that already has the stream's number only loses its close-on-exec flag.
    auto onto = [](int from, int to) { return from == to ? ::fcntl(to, F_SETFD, 0) == 0 : ::dup2(from, to) >= 0; };
    bool ready = onto(out_pipe.write_end, STDOUT_FILENO) && onto(err_pipe.write_end, STDERR_FILENO) &&
                 onto(in_pipe.read_end, STDIN_FILENO) && (folder == nullptr || ::chdir(folder) == 0);
    if (ready && word_can_come) ready = ::fcntl(word_pipe.write_end, F_SETFD, 0) == 0;
    if (ready) ::execve(executable.c_str(), argv.data(), environment.pointers.data());
    const int error = errno;
    [[maybe_unused]] const ssize_t written = ::write(start_pipe.write_end, &error, sizeof error);
    ::_exit(EXIT_FAILURE);
  }

  // The parent keeps only its own ends.
  out_pipe.close_write_end();
  err_pipe.close_write_end();
  in_pipe.close_read_end();
  word_pipe.close_write_end();
  start_pipe.close_write_end();
  // A child that is still running when this function leaves (by an exception) is ended with its group.
  struct Reaper {
    pid_t pid;
    bool done = false;
    ~Reaper() {
      if (done) return;
      ::killpg(pid, SIGKILL);
      int ignored = 0;
      ::waitpid(pid, &ignored, 0);
    }
  } reaper{pid};
  {
    int error = 0;
    ssize_t got;
    while ((got = ::read(start_pipe.read_end, &error, sizeof error)) < 0 && errno == EINTR) {
    }
    if (got == static_cast<ssize_t>(sizeof error)) {
      throw std::system_error(error, std::generic_category(), "cannot start " + executable);
    }
  }

  Outcome outcome;
  const Clock::time_point start = Clock::now();
  Clock::time_point last_activity = start;
  double cpu_at_last_activity = 0;
  int open_streams = 2;

  // The processor time at the last output is read at most once a turn of the loop below: reading
  // it walks all of /proc, too slow for every piece of output.
  bool cpu_reading_due = false;
  // When the program said it stays open.
  std::optional<Clock::time_point> said_open_at;
  if (!word_can_come) word_pipe.close_read_end();

  // Standard input is written as the program reads it, beside reading its output.
  std::size_t input_written = 0;
  if (launch.input.empty()) in_pipe.close_write_end();
  else ::fcntl(in_pipe.write_end, F_SETFL, O_NONBLOCK);

  std::array<char, 4096> buffer{};
  // Reads what a stream has; at its end (or on an error) it is closed.
  auto read_stream = [&](Pipe& pipe, std::string& sink) {
    const ssize_t size = ::read(pipe.read_end, buffer.data(), buffer.size());
    if (size < 0 && errno == EINTR) return;
    if (size > 0) {
      sink.append(buffer.data(), static_cast<std::size_t>(size));
      last_activity = Clock::now();
      cpu_reading_due = true;
      return;
    }
    pipe.close_read_end();
    --open_streams;
  };

  // Waits up to `slice` for the pipes and serves them; with nothing left to wait for it sleeps the
  // slice instead.
  auto pump = [&](std::chrono::milliseconds slice) {
    const Clock::time_point until = Clock::now() + slice;
    bool served = false;
    for (;;) {
      std::array<pollfd, 4> watched{};
      std::array<Pipe*, 4> pipes{};
      int count = 0;
      auto watch = [&](Pipe& pipe, int descriptor, short events) {
        if (descriptor < 0) return;
        watched[count] = pollfd{descriptor, events, 0};
        pipes[count++] = &pipe;
      };
      watch(out_pipe, out_pipe.read_end, POLLIN);
      watch(err_pipe, err_pipe.read_end, POLLIN);
      watch(word_pipe, word_pipe.read_end, POLLIN);
      watch(in_pipe, in_pipe.write_end, POLLOUT);
      if (count == 0) break;
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
      if (left <= 0) return;
      const int ready = ::poll(watched.data(), static_cast<nfds_t>(count), static_cast<int>(left));
      if (ready <= 0) continue;
      for (int i = 0; i < count; ++i) {
        if (watched[i].revents == 0) continue;
        served = true;
        Pipe& pipe = *pipes[i];
        if (&pipe == &out_pipe) {
          read_stream(out_pipe, outcome.out);
        } else if (&pipe == &err_pipe) {
          read_stream(err_pipe, outcome.err);
        } else if (&pipe == &word_pipe) {
          // One byte says it; an end without one says nothing.
          char word = 0;
          const ssize_t size = ::read(word_pipe.read_end, &word, 1);
          if (size < 0 && errno == EINTR) continue;
          if (size == 1) said_open_at = Clock::now();
          word_pipe.close_read_end();
        } else {
          const ssize_t size =
              ::write(in_pipe.write_end, launch.input.data() + input_written, launch.input.size() - input_written);
          if (size > 0) input_written += static_cast<std::size_t>(size);
          // All written, or the program closed its input: the pipe is closed.
          if (input_written == launch.input.size() || (size < 0 && errno != EAGAIN && errno != EINTR)) {
            in_pipe.close_write_end();
          }
        }
      }
    }
    if (!served) std::this_thread::sleep_for(slice);
  };

  // Whether the child still runs; once it has ended, its status.
  int status = 0;
  auto running = [&] {
    pid_t got;
    while ((got = ::waitpid(pid, &status, WNOHANG)) < 0 && errno == EINTR) {
    }
    return got == 0;
  };

  for (;;) {
    pump(std::chrono::milliseconds(10));
    const Clock::time_point now = Clock::now();
    if (!running()) {
      reaper.done = true;
      // Collect what is still in the pipes; a grandchild holding them open may delay this a little.
      const Clock::time_point drain_until = Clock::now() + std::chrono::seconds(2);
      while (open_streams > 0 && Clock::now() < drain_until) pump(std::chrono::milliseconds(10));
      outcome.exited = true;
      outcome.said_open = said_open_at.has_value();
      outcome.output_seconds = seconds_between(start, last_activity);
      if (WIFEXITED(status)) outcome.exit_status = WEXITSTATUS(status);
      if (WIFSIGNALED(status)) outcome.signal = WTERMSIG(status);
      break;
    }
    if (cpu_reading_due) {
      cpu_at_last_activity = cpu_seconds(pid);
      cpu_reading_due = false;
    }
    if (silence_tells && !said_open_at && !outcome.out.empty() &&
        std::count(outcome.out.begin(), outcome.out.end(), '\n') >= launch.lines &&
        now - last_activity >= silence_means_open) {
      said_open_at = now - open_watch;  // the silence was its watch
    }
    const bool watched = said_open_at && now - *said_open_at >= open_watch;
    if (watched || now - start >= launch.limit) {
      outcome.said_open = said_open_at.has_value();
      outcome.output_seconds = seconds_between(start, last_activity);
      outcome.open_seconds = seconds_between(last_activity, now);
      outcome.cpu_seconds_open = cpu_seconds(pid) - cpu_at_last_activity;
      ::killpg(pid, SIGKILL);
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
      reaper.done = true;
      // A preloaded libfaketime keeps two small shared-memory files per process, which only a
      // normal exit removes.
      std::error_code ignored;
      for (const char* name : {"/dev/shm/faketime_shm_", "/dev/shm/sem.faketime_sem_"}) {
        std::filesystem::remove(name + std::to_string(pid), ignored);
      }
      break;
    }
  }
  if (windows_target()) {
    outcome.out = from_windows_text(outcome.out, "standard output", launch.program);
    outcome.err = from_windows_text(outcome.err, "standard error", launch.program);
  }
  return outcome;
}

bool windows_target() {
  const char* target = std::getenv("COURSE_TARGET");
  return target != nullptr && std::string(target) == "windows";
}

std::string wine_prefix() {
  const char* prefix = std::getenv("WINEPREFIX");
  return prefix != nullptr && *prefix != '\0' ? prefix : COURSE_WINE_PREFIX_DEFAULT;
}

DriveC::DriveC() {
  namespace fs = std::filesystem;
  if (!windows_target()) {
    std::string pattern = (fs::temp_directory_path() / "drive_c_XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("cannot make a folder for drive c:");
    root_ = pattern;
    return;
  }
  const fs::path prefix = wine_prefix();
  if (prefix.empty()) throw std::runtime_error("COURSE_TARGET=windows needs WINEPREFIX");
  root_ = prefix / "drive_c";
  // One drive c: for all test processes: each test holds it alone.
  lock_ = ::open((prefix / "drive_c.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (lock_ < 0 || flock(lock_, LOCK_EX) != 0) throw std::runtime_error("cannot lock the Wine prefix's drive c:");
  for (const auto& entry : fs::directory_iterator(root_)) present_before_.push_back(entry.path());
}

DriveC::~DriveC() {
  namespace fs = std::filesystem;
  std::error_code ignored;
  if (lock_ < 0) {
    fs::remove_all(root_, ignored);
    return;
  }
  std::vector<fs::path> added;
  for (const auto& entry : fs::directory_iterator(root_, ignored)) {
    if (std::find(present_before_.begin(), present_before_.end(), entry.path()) == present_before_.end()) {
      added.push_back(entry.path());
    }
  }
  for (const auto& path : added) fs::remove_all(path, ignored);
  ::close(lock_);
}

std::map<std::string, std::string> DriveC::env() const {
  if (windows_target()) return {};
  return {{"DRIVE_C", root_.string()}};
}

}  // namespace harness
