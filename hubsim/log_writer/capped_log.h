// The broker's log file, kept bounded whatever devices make the broker write: the broker's own
// lines have a budget per minute (the plugin's lines are bounded by LogLimiter already), and a file
// that grows past its cap is moved aside to PATH.1 and started anew, so that the disk holds at most
// two caps' worth. Every line is in the file as soon as it is handed over: the hub's tests read
// the file while the broker runs.
//
// Time comes in with every call, so that tables can play a day in a moment.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace hubsim {

class CappedLog {
 public:
  using Clock = std::chrono::steady_clock;

  static constexpr std::uintmax_t default_cap_bytes = 16 * 1024 * 1024;
  static constexpr std::size_t default_lines_per_minute = 300;

  // Opens (or creates, private to its owner) the file at `path` and appends to it. A cap too small
  // for the first line of a new file and a few lines more is raised to that.
  explicit CappedLog(std::string path, std::uintmax_t cap_bytes = default_cap_bytes,
                     std::size_t broker_lines_per_minute = default_lines_per_minute);
  ~CappedLog();
  CappedLog(const CappedLog&) = delete;
  CappedLog& operator=(const CappedLog&) = delete;

  // One line, without its line end. A line that is the plugin's own ("hubsim: ...", after the
  // broker's time stamp) is always written; another is written within the minute's budget and
  // counted otherwise.
  void write(std::string_view line, Clock::time_point now);

  // Writes the count of the broker's lines left out once their minute has ended (write does so
  // too): called while no lines come.
  void tick(Clock::time_point now);

  // At the end of input: writes the count of the lines left out in the minute that has not ended.
  void finish(Clock::time_point now);

  // Lines (or parts of them) that could not be written, and why the last one could not.
  std::size_t write_errors() const { return write_errors_; }
  const std::string& last_error() const { return last_error_; }

  // The file's size as this writer sees it (what it found at opening and has written since).
  std::uintmax_t size() const { return size_; }
  std::uintmax_t cap_bytes() const { return cap_; }

 private:
  bool is_plugin_line(std::string_view line) const;
  void end_window_if_over(Clock::time_point now);
  void write_summary();
  void append(std::string_view line);
  bool open_file();
  bool start_new_file();
  bool put(const std::string& bytes);
  void failed(const std::string& what, int error);

  std::string path_;
  std::string header_;  // the first line of a file started anew
  std::uintmax_t cap_;
  std::size_t budget_;
  int fd_ = -1;
  std::uintmax_t size_ = 0;
  bool header_due_ = false;  // a file moved aside, the new one not yet opened
  bool window_open_ = false;
  Clock::time_point window_start_{};
  std::size_t window_written_ = 0;
  std::size_t left_out_ = 0;
  std::size_t write_errors_ = 0;
  std::string last_error_;
};

// Cuts a stream of bytes into lines (without their line ends). A line longer than `max_line` is
// given up to there, marked as cut, and the rest of it is left out: no input can make the writer
// hold more than that.
class LineSplitter {
 public:
  static constexpr std::size_t default_max_line = 64 * 1024;

  explicit LineSplitter(std::size_t max_line = default_max_line) : max_line_(max_line) {}

  // The lines completed by these bytes.
  std::vector<std::string> feed(std::string_view bytes);

  // At the end of input: the last line, if it had no line end.
  std::optional<std::string> end();

  // What a cut line ends with.
  std::string cut_mark() const;

 private:
  std::size_t max_line_;
  std::string pending_;
  bool skipping_ = false;  // the rest of a line that was cut
};

}  // namespace hubsim
