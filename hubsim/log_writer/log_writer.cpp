// hubsim-log FILE [COUNTS_FILE [FAILURES_FILE]]: writes the lines of its standard input (the
// broker's log) to FILE, keeping the file's size bounded (CappedLog). Ends at the end of its input,
// having written all of it. With COUNTS_FILE it also counts the connections opened by each address,
// every one, before the cap leaves lines out (ConnectionCounts), and keeps the most in COUNTS_FILE,
// rewritten (a new file renamed over the old one) at most once a second. With FAILURES_FILE it
// keeps there, durably, the last connections that failed before a login, by address
// (LoginFailures), read before the cap too and going on from what the file held.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "capped_log.h"
#include "connection_counts.h"
#include "login_failures.h"
#include "state_files.h"

namespace {

volatile sig_atomic_t stop_asked = 0;

void ask_to_stop(int) { stop_asked = 1; }

// A quiet broker still gets the count of a minute's lines left out about a second after it ended.
constexpr int quiet_wait_ms = 1000;

// Tells on standard error (the hub's broker.out) when lines go missing: once when it starts, and
// how many in all at the end.
class ErrorReport {
 public:
  explicit ErrorReport(const char* path) : path_(path) {}
  void after(const hubsim::CappedLog& log) {
    if (told_ || log.write_errors() == 0) return;
    told_ = true;
    std::fprintf(stderr, "hubsim-log: %s; lines are left out of %s\n", log.last_error().c_str(), path_);
  }
  void at_end(const hubsim::CappedLog& log) const {
    if (log.write_errors() == 0) return;
    std::fprintf(stderr, "hubsim-log: %zu lines could not be written to %s (the last: %s)\n", log.write_errors(), path_,
                 log.last_error().c_str());
  }

 private:
  const char* path_;
  bool told_ = false;
};

// The addresses kept in the counts file, most first.
constexpr std::size_t counted_addresses = 20;

// The counts file, written whole when something changed, at most once a second.
class CountsFile {
 public:
  explicit CountsFile(const char* path) : path_(path != nullptr ? path : "") {}
  void counted() { changed_ = true; }
  // At the end of input whatever changed is written at once.
  void write_if_due(const hubsim::ConnectionCounts& counts, hubsim::ConnectionCounts::Clock::time_point now,
                    bool at_end = false) {
    if (path_.empty() || (!at_end && now - written_ < std::chrono::seconds(1))) return;
    // The last minute's counts go down as it passes: written again until nothing is recent.
    const std::vector<hubsim::ConnectionCounts::Count> top = counts.top(1, now);
    const bool recent = !top.empty() && top.front().last_minute > 0;
    if (!changed_ && !recent && !was_recent_) return;
    was_recent_ = recent;
    changed_ = false;
    written_ = now;
    const std::string text = counts.text(counted_addresses, now), fresh = path_ + ".new";
    const int fd = ::open(fresh.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return;
    const bool whole = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    if (::close(fd) == 0 && whole) ::rename(fresh.c_str(), path_.c_str());
  }

 private:
  std::string path_;
  bool changed_ = true;  // an empty file from the start
  bool was_recent_ = false;
  hubsim::ConnectionCounts::Clock::time_point written_{};
};

// The failures file: kept durably, since it is what a teacher looks at after a lesson; written at
// most once a second while failures come, and at the end.
class FailuresFile {
 public:
  explicit FailuresFile(const char* path) : path_(path != nullptr ? path : "") {}
  void load(hubsim::LoginFailures& failures) const {
    if (path_.empty()) return;
    const hubsim::FileRead kept = hubsim::read_state_file(path_, 64 * 1024);
    if (kept.text) failures.load(*kept.text);
  }
  void failed() { changed_ = true; }
  void write_if_due(const hubsim::LoginFailures& failures, hubsim::CappedLog::Clock::time_point now,
                    bool at_end = false) {
    if (path_.empty() || !changed_ || (!at_end && now - written_ < std::chrono::seconds(1))) return;
    std::string error;
    if (!hubsim::write_file_durably(path_, failures.json_text(), error)) {
      if (!told_) std::fprintf(stderr, "hubsim-log: cannot keep %s: %s\n", path_.c_str(), error.c_str());
      told_ = true;
      return;
    }
    changed_ = false;
    written_ = now;
  }

 private:
  std::string path_;
  bool changed_ = false;
  bool told_ = false;
  hubsim::CappedLog::Clock::time_point written_{};
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2 || argc > 4 || argv[1][0] == '\0' || argv[1][0] == '-' || (argc >= 3 && argv[2][0] == '\0') ||
      (argc == 4 && argv[3][0] == '\0')) {
    std::fprintf(stderr, "usage: hubsim-log FILE [COUNTS_FILE [FAILURES_FILE]]\n");
    return 2;
  }
  // Whatever is gone at the other end of standard error, the log goes on.
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  sigaction(SIGPIPE, &ignore, nullptr);
  // Stopped (hubsim/stop.sh, a terminal), it still writes the count of what it left out.
  struct sigaction stop {};
  stop.sa_handler = ask_to_stop;
  sigemptyset(&stop.sa_mask);
  sigaction(SIGTERM, &stop, nullptr);
  sigaction(SIGINT, &stop, nullptr);

  using Clock = hubsim::CappedLog::Clock;
  hubsim::CappedLog log(argv[1]);
  hubsim::LineSplitter splitter;
  ErrorReport report(argv[1]);
  hubsim::ConnectionCounts counts;
  CountsFile counts_file(argc >= 3 ? argv[2] : nullptr);
  counts_file.write_if_due(counts, Clock::now());
  hubsim::LoginFailures failures;
  FailuresFile failures_file(argc == 4 ? argv[3] : nullptr);
  failures_file.load(failures);
  static char buffer[64 * 1024];
  while (stop_asked == 0) {
    pollfd input{STDIN_FILENO, POLLIN, 0};
    const int ready = ::poll(&input, 1, quiet_wait_ms);
    if (ready < 0) {
      if (errno == EINTR) continue;
      std::fprintf(stderr, "hubsim-log: cannot wait for input: %s\n", std::strerror(errno));
      break;
    }
    if (ready == 0) {
      log.tick(Clock::now());
      counts_file.write_if_due(counts, Clock::now());
      failures_file.write_if_due(failures, Clock::now());
      report.after(log);
      continue;
    }
    if ((input.revents & POLLNVAL) != 0) break;
    const ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      std::fprintf(stderr, "hubsim-log: cannot read the input: %s\n", std::strerror(errno));
      break;
    }
    if (n == 0) break;
    for (const std::string& line : splitter.feed(std::string_view(buffer, static_cast<std::size_t>(n)))) {
      if (counts.line(line, Clock::now())) counts_file.counted();
      if (failures.line(line)) failures_file.failed();
      log.write(line, Clock::now());
    }
    log.tick(Clock::now());
    counts_file.write_if_due(counts, Clock::now());
    failures_file.write_if_due(failures, Clock::now());
    report.after(log);
  }
  if (const std::optional<std::string> last = splitter.end()) {
    if (counts.line(*last, Clock::now())) counts_file.counted();
    if (failures.line(*last)) failures_file.failed();
    log.write(*last, Clock::now());
  }
  counts_file.write_if_due(counts, Clock::now(), true);
  failures_file.write_if_due(failures, Clock::now(), true);
  log.finish(Clock::now());
  report.after(log);
  report.at_end(log);
  return 0;
}
