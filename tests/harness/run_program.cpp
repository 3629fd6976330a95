#include "run_program.h"

#include <algorithm>
#include <cctype>
#include <array>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <sys/file.h>
#include <sys/wait.h>
#include <ctime>
#include <unistd.h>
#include <functional>
#include <optional>
#include <regex>
#include <set>
#include <stdexcept>
#include <thread>
#include <utility>  // boost 1.74 asio uses std::exchange without including it

#include <boost/asio.hpp>
#include <boost/process.hpp>
#include <boost/process/extend.hpp>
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

namespace bp = boost::process;
namespace asio = boost::asio;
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
// machine can read them. Boost's own environment object is not used: it reads past short entries
// (seen under AddressSanitizer).
struct ChildEnvironment : bp::extend::handler {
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
  template <class Executor>
  void on_setup(Executor& exec) const {
    exec.env = const_cast<char**>(pointers.data());
  }
};

// The program starts with SIGPIPE at its default action, as a shell starts it: the harness ignores
// SIGPIPE itself (see run), which a child would otherwise inherit.
struct DefaultSigpipe : bp::extend::handler {
  template <class Executor>
  void on_exec_setup(Executor&) const {
    std::signal(SIGPIPE, SIG_DFL);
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

// The pipe on which a program says it stays open: the harness reads one end; the child alone gets
// the other, kept open across its exec under the number that its environment names. Both ends are
// closed on exec everywhere else, so that no other program that the test starts holds it.
struct OpenWordPipe : bp::extend::handler {
  int read_end = -1;
  int write_end = -1;
  bool handed_over = false;  // the child gets the write end (else it gets nothing)

  OpenWordPipe() {
    int ends[2];
    if (pipe2(ends, O_CLOEXEC) != 0) throw std::runtime_error("cannot make the pipe for a program's word");
    read_end = ends[0];
    write_end = ends[1];
  }
  ~OpenWordPipe() {
    close_write_end();
    if (read_end >= 0) ::close(read_end);
  }
  OpenWordPipe(const OpenWordPipe&) = delete;
  OpenWordPipe& operator=(const OpenWordPipe&) = delete;

  // In the child, between fork and exec.
  template <class Executor>
  void on_exec_setup(Executor&) const {
    if (handed_over) ::fcntl(write_end, F_SETFD, 0);
  }
  // The parent's copy, once the child has its own.
  void close_write_end() {
    if (write_end >= 0) ::close(write_end);
    write_end = -1;
  }
  // Hands the read end over to the caller.
  int release_read_end() { return std::exchange(read_end, -1); }
};

}  // namespace

bool names_program(const std::string& test_name, const std::string& program) {
  if (program.empty()) return false;
  std::string capitalised = program;
  capitalised[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(capitalised[0])));
  const std::regex word("(^|[^A-Za-z0-9])" + program + "([^a-z0-9]|$)|([^A-Z]|^)" + capitalised + "([^a-z0-9]|$)");
  return std::regex_search(test_name, word);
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
  // does not matter. A library the test preloads already (the hub tests' port shim) stays.
  const char* asan_options = std::getenv("ASAN_OPTIONS");
  const char* preloaded = std::getenv("LD_PRELOAD");
  return {"/usr/bin/env",
          std::string("LD_PRELOAD=") + FAKETIME_LIBRARY +
              (preloaded != nullptr && *preloaded != '\0' ? std::string(":") + preloaded : std::string()),
          "FAKETIME=" + setting,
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
  const boost::filesystem::path executable = command.front().find('/') != std::string::npos
                                                 ? boost::filesystem::path(command.front())
                                                 : bp::search_path(command.front());
  const std::vector<std::string> arguments(command.begin() + 1, command.end());
  expect_test_named_after(launch.program);

  // A Windows program cannot write to a descriptor of ours: its silence tells. A test that names a
  // descriptor itself (or none, with an empty value) gets no word: its program runs to its end or
  // its limit.
  const bool silence_tells = windows_target();
  const bool word_can_come = !silence_tells && launch.env.count(STAY_OPEN_FD_VARIABLE) == 0;
  OpenWordPipe word_pipe;
  std::map<std::string, std::string> env = launch.env;
  if (word_can_come) {
    env[STAY_OPEN_FD_VARIABLE] = std::to_string(word_pipe.write_end);
    word_pipe.handed_over = true;
  }

  asio::io_context io;
  bp::async_pipe out_pipe(io), err_pipe(io), in_pipe(io);
  asio::posix::stream_descriptor word_reader(io, word_pipe.release_read_end());
  // The program and everything it starts form one process group, which is ended as a whole.
  bp::group group;
  const ChildEnvironment environment(env);
  bp::child child(executable, bp::args = arguments, group, environment, DefaultSigpipe{}, bp::std_out > out_pipe,
                  bp::std_err > err_pipe, bp::std_in < in_pipe,
                  bp::start_dir = launch.working_directory.empty() ? boost::filesystem::current_path().string()
                                                                   : launch.working_directory,
                  word_pipe);
  word_pipe.close_write_end();
  const int pid = child.id();

  Outcome outcome;
  const Clock::time_point start = Clock::now();
  Clock::time_point last_activity = start;
  double cpu_at_last_activity = 0;
  int open_streams = 2;

  // The processor time at the last output is read at most once a turn of the loop below: reading
  // it walks all of /proc, too slow for every piece of output.
  bool cpu_reading_due = false;
  auto on_output = [&](std::string& sink, const char* data, std::size_t size) {
    sink.append(data, size);
    last_activity = Clock::now();
    cpu_reading_due = true;
  };
  std::array<char, 4096> out_buffer{}, err_buffer{};
  std::function<void()> read_out, read_err;
  read_out = [&] {
    out_pipe.async_read_some(asio::buffer(out_buffer), [&](const boost::system::error_code& error, std::size_t size) {
      if (size > 0) on_output(outcome.out, out_buffer.data(), size);
      if (error) --open_streams;
      else read_out();
    });
  };
  read_err = [&] {
    err_pipe.async_read_some(asio::buffer(err_buffer), [&](const boost::system::error_code& error, std::size_t size) {
      if (size > 0) on_output(outcome.err, err_buffer.data(), size);
      if (error) --open_streams;
      else read_err();
    });
  };
  read_out();
  read_err();
  // When the program said it stays open.
  std::optional<Clock::time_point> said_open_at;
  char word = 0;
  if (word_can_come) {
    word_reader.async_read_some(asio::buffer(&word, 1), [&](const boost::system::error_code&, std::size_t size) {
      if (size == 1) said_open_at = Clock::now();
    });
  }
  if (launch.input.empty()) {
    in_pipe.close();
  } else {
    asio::async_write(in_pipe, asio::buffer(launch.input),
                      [&](const boost::system::error_code&, std::size_t) { in_pipe.close(); });
  }

  auto pump = [&](std::chrono::milliseconds slice) {
    if (io.stopped()) io.restart();
    if (io.run_for(slice) == 0) std::this_thread::sleep_for(slice);
  };

  for (;;) {
    pump(std::chrono::milliseconds(10));
    const Clock::time_point now = Clock::now();
    if (!child.running()) {
      // Collect what is still in the pipes; a grandchild holding them open may delay this a little.
      const Clock::time_point drain_until = Clock::now() + std::chrono::seconds(2);
      while (open_streams > 0 && Clock::now() < drain_until) pump(std::chrono::milliseconds(10));
      const int status = child.native_exit_code();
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
      std::error_code ignored;
      group.terminate(ignored);
      child.wait(ignored);
      // A preloaded libfaketime keeps two small shared-memory files per process, which only a
      // normal exit removes.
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
