#include "capped_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

namespace hubsim {

namespace {

// The budget's window; the summary line says so in its words.
constexpr std::chrono::seconds window{60};

// Room a new file keeps for lines after its first one, however small the cap asked for.
constexpr std::uintmax_t least_room = 256;

constexpr std::string_view plugin_prefix = "hubsim: ";
constexpr std::string_view cut_at_cap_mark = " [hubsim-log: cut at the log's cap]";

std::string counted(std::size_t n, const char* one, const char* more) {
  return std::to_string(n) + (n == 1 ? one : more);
}

}  // namespace

CappedLog::CappedLog(std::string path, std::uintmax_t cap_bytes, std::size_t broker_lines_per_minute)
    : path_(std::move(path)),
      header_("hubsim-log: the log went on past " + std::to_string(cap_bytes) + " bytes; the earlier lines are in " +
              path_ + ".1"),
      cap_(std::max<std::uintmax_t>(cap_bytes, header_.size() + 1 + least_room)),
      budget_(broker_lines_per_minute) {
  // The file is there from the start (the hub's scripts wait for lines in it); a failure here is
  // met again, and counted, with the first line.
  open_file();
}

CappedLog::~CappedLog() {
  if (fd_ >= 0) ::close(fd_);
}

// The broker writes the plugin's lines as "<time stamp>: hubsim: ...". Only that place counts: a
// client id in one of the broker's own lines may carry the same words.
bool CappedLog::is_plugin_line(std::string_view line) const {
  if (line.starts_with(plugin_prefix)) return true;
  std::size_t digits = 0;
  while (digits < line.size() && line[digits] >= '0' && line[digits] <= '9') ++digits;
  if (digits == 0) return false;
  line.remove_prefix(digits);
  return line.starts_with(": ") && line.substr(2).starts_with(plugin_prefix);
}

void CappedLog::write(std::string_view line, Clock::time_point now) {
  end_window_if_over(now);
  if (is_plugin_line(line)) {
    append(line);
    return;
  }
  if (!window_open_) {
    window_open_ = true;
    window_start_ = now;
    window_written_ = 0;
  }
  if (window_written_ < budget_) {
    ++window_written_;
    append(line);
  } else {
    ++left_out_;
  }
}

void CappedLog::tick(Clock::time_point now) { end_window_if_over(now); }

void CappedLog::finish(Clock::time_point now) {
  end_window_if_over(now);
  if (left_out_ > 0) write_summary();
  window_open_ = false;
}

void CappedLog::end_window_if_over(Clock::time_point now) {
  if (!window_open_ || now - window_start_ < window) return;
  if (left_out_ > 0) write_summary();
  window_open_ = false;
}

void CappedLog::write_summary() {
  append("hubsim-log: " + counted(left_out_, " line", " lines") + " of the broker left out in the last 60 s");
  left_out_ = 0;
}

void CappedLog::append(std::string_view line) {
  const bool open = fd_ >= 0 || open_file();
  // A file that is not empty and would pass its cap is moved aside first. (One that is empty
  // takes the line, cut to fit.)
  const bool room = open && (size_ == 0 || size_ + line.size() + 1 <= cap_ || start_new_file());
  if (!room) {
    ++write_errors_;
    return;
  }
  if (header_due_) {
    if (!put(header_ + "\n")) {
      ++write_errors_;
      return;
    }
    header_due_ = false;
  }
  std::string text;
  const std::uintmax_t left = cap_ > size_ ? cap_ - size_ : 0;
  if (line.size() + 1 > left) {
    // Only where the cap is small: the room of a new file is far more than the mark.
    const std::size_t keep = left > cut_at_cap_mark.size() + 1 ? left - cut_at_cap_mark.size() - 1 : 0;
    text.append(line.substr(0, keep)).append(cut_at_cap_mark);
  } else {
    text.append(line);
  }
  text += '\n';
  if (!put(text)) ++write_errors_;
}

bool CappedLog::open_file() {
  // Not through a link someone put in its place; and a FIFO there must not hold the writer up.
  const int fd = ::open(path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600);
  if (fd < 0) {
    failed("cannot open " + path_, errno);
    return false;
  }
  struct stat status {};
  if (::fstat(fd, &status) != 0) {
    failed("cannot look at " + path_, errno);
    ::close(fd);
    return false;
  }
  if (!S_ISREG(status.st_mode)) {
    last_error_ = path_ + " is not a regular file";
    ::close(fd);
    return false;
  }
  // A file made before (by a shell, with its umask) is made private too; where that is not allowed
  // the log still goes on.
  if ((status.st_mode & 077) != 0) (void)::fchmod(fd, 0600);
  fd_ = fd;
  size_ = static_cast<std::uintmax_t>(status.st_size);
  return true;
}

bool CappedLog::start_new_file() {
  if (::rename(path_.c_str(), (path_ + ".1").c_str()) != 0) {
    const int error = errno;
    if (error != ENOENT) {
      // The file stays as it is, and past its cap nothing more goes in; the next line tries again.
      failed("cannot move " + path_ + " aside", error);
      return false;
    }
    // Someone removed the file: the lines before are nowhere, and a new file starts plain.
    ::close(fd_);
    fd_ = -1;
    header_due_ = false;
    return open_file();
  }
  ::close(fd_);
  fd_ = -1;
  header_due_ = true;
  return open_file();
}

bool CappedLog::put(const std::string& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd_, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      failed("cannot write to " + path_, errno);
      return false;
    }
    done += static_cast<std::size_t>(n);
    size_ += static_cast<std::uintmax_t>(n);
  }
  return true;
}

void CappedLog::failed(const std::string& what, int error) { last_error_ = what + ": " + std::strerror(error); }

std::vector<std::string> LineSplitter::feed(std::string_view bytes) {
  std::vector<std::string> lines;
  while (!bytes.empty()) {
    const std::size_t end = bytes.find('\n');
    const bool complete = end != std::string_view::npos;
    const std::string_view piece = bytes.substr(0, complete ? end : bytes.size());
    bytes.remove_prefix(complete ? end + 1 : bytes.size());
    if (skipping_) {
      skipping_ = !complete;
      continue;
    }
    if (pending_.size() + piece.size() > max_line_) {
      pending_.append(piece.substr(0, max_line_ - pending_.size()));
      lines.push_back(std::move(pending_) + cut_mark());
      pending_.clear();
      skipping_ = !complete;
      continue;
    }
    pending_.append(piece);
    if (complete) {
      lines.push_back(std::move(pending_));
      pending_.clear();
    }
  }
  return lines;
}

std::optional<std::string> LineSplitter::end() {
  skipping_ = false;
  if (pending_.empty()) return std::nullopt;
  std::string last = std::move(pending_);
  pending_.clear();
  return last;
}

std::string LineSplitter::cut_mark() const {
  return " [hubsim-log: cut, the line went on past " + std::to_string(max_line_) + " bytes]";
}

}  // namespace hubsim
