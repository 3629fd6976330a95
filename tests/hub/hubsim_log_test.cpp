// Tables of what keeps the hub's log bounded: the plugin's count of each device's lines
// (LogLimiter), the broker's log file with its budget and its cap (CappedLog, LineSplitter), and
// the program hubsim-log that the broker writes its log through.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "capped_log.h"
#include "connection_counts.h"
#include "login_failures.h"
#include "hubsim_tables.h"
#include "log_limit.h"
#include "table.h"

// Two kinds of tests share the helpers here. The in-process ones feed a fresh object with lines
// and times made by at(), so no minute has to pass, and compare what it returns or leaves in a
// LogFolder. The others start the real hubsim-log through run_writer, which fills a pipe, closes
// it, waits for the child and only then lets the test read the files. Tables are built from a row
// struct, a fixture, one TEST_P body and a list of rows, and a row's steps run in order on the
// same object, so an early step shapes what later ones must give.
extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using json = nlohmann::json;

// Any moment will do: the classes only compare times.
const Clock::time_point start = Clock::time_point{} + std::chrono::hours(1000);

// Turns the small numbers of the rows into the time points that the classes take: at(60) is one
// minute after at(0). The times are handed in by the tests, so an interval ends without anyone
// waiting for it.
Clock::time_point at(int seconds) { return start + std::chrono::seconds(seconds); }

// A folder of the test's own, removed at its end.
class LogFolder {
 public:
  // mkdtemp writes the name it chose over the X's, which is why the pattern is a string of our own
  // and not a constant. A constructor cannot use ASSERT, so a failure leaves path_ empty and
  // made() tells of it. Tests assert made() first: with an empty path_, folder / "broker.log"
  // would name a file in the root folder.
  LogFolder() {
    std::string pattern = (fs::temp_directory_path() / "hubsim-log-XXXXXX").string();
    if (mkdtemp(pattern.data()) != nullptr) path_ = pattern;
  }
  // The overload with an error_code reports a failed removal instead of throwing, since an
  // exception leaving a destructor would end the whole test run.
  ~LogFolder() {
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  // A copy would remove the same folder at its own end, while the other one is still in use.
  LogFolder(const LogFolder&) = delete;
  LogFolder& operator=(const LogFolder&) = delete;
  bool made() const { return !path_.empty(); }
  // Joins names only and creates nothing. The name may go through a folder that does not exist, as
  // "later/broker.log" does, which is how tests get a path that cannot be opened.
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

using hubtest::read_whole;

// The file's lines, each of which must have its line end.
std::vector<std::string> read_lines(const std::string& path) {
  const std::string text = read_whole(path);
  // The check does not stop the test. The loop below takes only what stands before a line end, so
  // a half-written last line would be missing from the result, and this is what tells of it.
  EXPECT_TRUE(text.empty() || text.back() == '\n') << path << " ends within a line";
  std::vector<std::string> lines;
  std::size_t from = 0;
  // From "a\n\nb\n" this gives "a", "" and "b": each round starts one past the last line end, and
  // empty lines are kept.
  for (std::size_t end; (end = text.find('\n', from)) != std::string::npos; from = end + 1)
    lines.push_back(text.substr(from, end - from));
  return lines;
}

// Takes its argument by value, so the caller's lines keep their order and only the copy is sorted.
std::vector<std::string> sorted(std::vector<std::string> lines) {
  std::sort(lines.begin(), lines.end());
  return lines;
}

// ---- LogLimiter ----

struct LimitStep {
  // Seconds after at(0). The steps of a row go forward in time, as calls to the limiter do.
  int at;
  std::string device;  // empty: summaries(at) instead of admit
  std::string reason;
  bool admitted;
  std::vector<std::string> summaries;
};

// Builds a step that calls admit; `admitted` is the answer the limiter must give, true for a line
// to be written in full and false for one that is only counted.
LimitStep admit(int at, std::string device, std::string reason, bool admitted) {
  return {at, std::move(device), std::move(reason), admitted, {}};
}

// The empty device is what makes the test call summaries() instead, so a row cannot try admit with
// an empty device name.
LimitStep sums(int at, std::vector<std::string> lines) { return {at, "", "", false, std::move(lines)}; }

// The rows are aggregates: the first initializer goes to the base harness::Row and the rest to
// these fields in their order. A field put in between would shift the values of the rows.
struct LimiterCase : harness::Row {
  int interval;
  std::size_t max_kinds;
  std::vector<LimitStep> steps;
};

class LogLimiterTable : public ::testing::TestWithParam<LimiterCase> {};

TEST_P(LogLimiterTable, WritesTheFirstLineOfAnIntervalAndSumsUpTheRest) {
  const LimiterCase& row = GetParam();
  // Each row gets a limiter of its own, while all the steps of the row share it. What one step
  // counted or forgot is therefore still in force at the next.
  hubsim::LogLimiter limiter(std::chrono::seconds(row.interval), row.max_kinds);
  for (std::size_t i = 0; i < row.steps.size(); ++i) {
    const LimitStep& step = row.steps[i];
    // The steps run in a loop, so a failed check would otherwise not show which of them it belongs
    // to. They are numbered from 1, and the second is the row's own.
    SCOPED_TRACE("step " + std::to_string(i + 1) + " at " + std::to_string(step.at) + " s");
    if (step.device.empty()) {
      // The order of the lines is the limiter's own.
      EXPECT_EQ(sorted(limiter.summaries(at(step.at))), sorted(step.summaries));
    } else {
      EXPECT_EQ(limiter.admit(step.device, step.reason, at(step.at)), step.admitted) << step.device << ", " << step.reason;
    }
  }
}

// The two ids agree in their first 128 characters and differ after them. The limiter keeps only
// those 128, so the second id counts as another line of the first device, and the summary names it
// by 128 letters and "...".
const std::string long_id = std::string(128, 'a') + std::string(200, 'b');
const std::string long_id_too = std::string(128, 'a') + std::string(300, 'c');

// In kinds_past_the_bound, dev1 and dev2 fill both places. The lines of dev3 at 5 s starts an
// interval for all the others together, which therefore ends at 65 s and not at 60. Counted there
// are dev3, dev4, dev3 again, dev2 with another reason, since a kind is a device with its reason,
// and dev6 at 63 s: five lines. In between, the summing up at 60 s frees both places, so dev3 and
// dev5 are written in full at 61 and 62 s.
INSTANTIATE_TEST_SUITE_P(
    Hub, LogLimiterTable,
    ::testing::Values(
        LimiterCase{"first_in_full_then_counted", 60, 1000,
                    {admit(0, "dev1", "token expired", true), admit(1, "dev1", "token expired", false),
                     admit(59, "dev1", "token expired", false), sums(59, {}),
                     sums(60, {"device 'dev1': 2 more lines in 60 s: token expired"}), sums(61, {})}},
        LimiterCase{"one_line_counted", 60, 1000,
                    {admit(0, "dev1", "QoS 2", true), admit(30, "dev1", "QoS 2", false),
                     sums(60, {"device 'dev1': 1 more line in 60 s: QoS 2"})}},
        LimiterCase{"summed_up_kind_starts_a_new_interval", 60, 1000,
                    {admit(0, "dev1", "r", true), admit(1, "dev1", "r", false),
                     sums(60, {"device 'dev1': 1 more line in 60 s: r"}), admit(61, "dev1", "r", true),
                     admit(62, "dev1", "r", false), admit(120, "dev1", "r", false), sums(120, {}),
                     sums(121, {"device 'dev1': 2 more lines in 60 s: r"})}},
        LimiterCase{"quiet_kind_is_forgotten_and_frees_its_place", 60, 1,
                    {admit(0, "dev1", "r", true), sums(60, {}), admit(61, "dev2", "r", true),
                     admit(62, "dev2", "r", false), sums(121, {"device 'dev2': 1 more line in 60 s: r"})}},
        LimiterCase{"interval_ended_before_its_summary", 60, 1000,
                    {admit(0, "dev1", "r", true), admit(1, "dev1", "r", false), admit(70, "dev1", "r", true),
                     admit(71, "dev1", "r", false), sums(72, {"device 'dev1': 1 more line in 60 s: r"}), sums(129, {}),
                     sums(130, {"device 'dev1': 1 more line in 60 s: r"})}},
        LimiterCase{"two_reasons_of_one_device_apart", 60, 1000,
                    {admit(0, "dev1", "a", true), admit(0, "dev1", "b", true), admit(1, "dev1", "a", false),
                     admit(2, "dev2", "a", true), admit(3, "dev1", "b", false), admit(4, "dev1", "b", false),
                     sums(60, {"device 'dev1': 1 more line in 60 s: a", "device 'dev1': 2 more lines in 60 s: b"})}},
        LimiterCase{"kinds_past_the_bound_are_counted_together", 60, 2,
                    {admit(0, "dev1", "r", true), admit(0, "dev2", "r", true), admit(5, "dev3", "r", false),
                     admit(6, "dev4", "r", false), admit(7, "dev3", "r", false), admit(8, "dev1", "r", false),
                     admit(9, "dev2", "other reason", false),
                     // The others' interval started with their first line.
                     sums(60, {"device 'dev1': 1 more line in 60 s: r"}), admit(61, "dev3", "r", true),
                     admit(62, "dev5", "r", true), admit(63, "dev6", "r", false), sums(64, {}),
                     sums(65, {"other devices: 5 more lines in 60 s"}), admit(66, "dev7", "r", false), sums(125, {}),
                     sums(126, {"other devices: 1 more line in 60 s"})}},
        // A line just as its interval ends is the first of a new one; what the old one counted waits.
        LimiterCase{"interval_ended_exactly_at_a_line", 60, 1000,
                    {admit(0, "dev1", "r", true), admit(1, "dev1", "r", false), admit(60, "dev1", "r", true),
                     admit(61, "dev1", "r", false), sums(61, {"device 'dev1': 1 more line in 60 s: r"}), sums(119, {}),
                     sums(120, {"device 'dev1': 1 more line in 60 s: r"})}},
        LimiterCase{"interval_in_whole_seconds", 10, 1000,
                    {admit(0, "dev1", "r", true), admit(5, "dev1", "r", false),
                     sums(10, {"device 'dev1': 1 more line in 10 s: r"})}},
        LimiterCase{"id_past_the_rule_is_kept_shortened", 60, 1000,
                    {admit(0, long_id, "r", true), admit(1, long_id_too, "r", false),
                     sums(60, {"device '" + std::string(128, 'a') + "...': 1 more line in 60 s: r"})}},
        LimiterCase{"id_with_a_line_end_stays_on_one_line", 60, 1000,
                    {admit(0, "dev\n1", "r", true), admit(1, "dev\n1", "r", false),
                     sums(60, {"device 'dev\\x0a1': 1 more line in 60 s: r"})}}),
    harness::RowName());

// The table's rows give their own interval and bound; the hub's log takes the defaults: a minute
// (the README's "in 60 s"), and 1000 kinds before the rest are counted together.
TEST(HubLogLimiter, LeftAsItIsSumsUpEachMinuteAndKeepsAThousandKinds) {
  hubsim::LogLimiter limiter;
  EXPECT_TRUE(limiter.admit("dev1", "r", at(0)));
  EXPECT_FALSE(limiter.admit("dev1", "r", at(59)));
  EXPECT_TRUE(limiter.summaries(at(59)).empty());
  // The summary also ends the interval and gives up the place of dev1, so the loop below starts
  // with all places free.
  EXPECT_EQ(limiter.summaries(at(60)), std::vector<std::string>{"device 'dev1': 1 more line in 60 s: r"});
  std::size_t admitted = 0;
  // 1001 different devices ask at the same moment: dev0 to dev999 take the places and dev1000 is
  // refused, which pins the bound from both sides.
  for (int i = 0; i < 1001; ++i) admitted += limiter.admit("dev" + std::to_string(i), "r", at(61)) ? 1 : 0;
  EXPECT_EQ(admitted, 1000u);
}

TEST(HubLogLimiter, CountsManyDevicesPastTheBoundInOneLine) {
  hubsim::LogLimiter limiter(std::chrono::seconds(60), 50);
  std::size_t admitted = 0;
  for (int i = 0; i < 100000; ++i) admitted += limiter.admit("dev" + std::to_string(i), "r", at(0)) ? 1 : 0;
  EXPECT_EQ(admitted, 50u);
  // The 50 devices that were written in full had no second line, so they add nothing here; 100000
  // less 50 leaves 99950 under one line. However many devices there are, the log gets one line for
  // those past the bound.
  EXPECT_EQ(limiter.summaries(at(60)), std::vector<std::string>{"other devices: 99950 more lines in 60 s"});
  // Everything was forgotten: the next devices are written in full again.
  EXPECT_TRUE(limiter.admit("dev99999", "r", at(61)));
}

// ---- CappedLog ----

struct LogStep {
  // Says which call the step makes on the log. file_holds makes none: it looks at the file as it
  // is between two calls.
  enum What { write, tick, finish, file_holds } what;
  int at;
  // The defaults let the builders below give only the fields that their kind of step reads.
  std::string line = {};
  std::size_t lines = 0;  // file_holds: the file has this many lines now
};

LogStep line_at(int at, std::string line) { return {LogStep::write, at, std::move(line)}; }
LogStep tick_at(int at) { return {LogStep::tick, at}; }
LogStep finish_at(int at) { return {LogStep::finish, at}; }
// The time is given as 0 and is not read, because this step only counts the lines in the file.
LogStep file_holds(std::size_t lines) { return {LogStep::file_holds, 0, {}, lines}; }

// A line of 200 bytes with its line end.
std::string padded(const std::string& tag) { return tag + std::string(199 - tag.size(), '.'); }

// Stands for the first line of a file started anew, which names the file.
const std::string header = "HEADER";

// The words of the log's own line for what went past the budget, with "line" for one and "lines"
// for more. The text says 60 s also when finish() writes it earlier: in budget_then_counted the
// second count covers only the time from 60 to 65 s.
std::string left_out(std::size_t n) {
  return "hubsim-log: " + std::to_string(n) + (n == 1 ? " line" : " lines") + " of the broker left out in the last 60 s";
}

// One life of a log: the steps are run on a new file, then `file` must be its lines in order, with
// `header` in place of the first line of a file started after a move.
struct CappedCase : harness::Row {
  std::uintmax_t cap;
  std::size_t budget;
  std::vector<LogStep> steps;
  std::vector<std::string> file;
  std::optional<std::vector<std::string>> moved_aside = std::nullopt;  // PATH.1's lines, if there is one
};

class CappedLogTable : public ::testing::TestWithParam<CappedCase> {};

TEST_P(CappedLogTable, WritesWithinItsBudgetAndItsCap) {
  const CappedCase& row = GetParam();
  LogFolder folder;
  ASSERT_TRUE(folder.made());
  const std::string path = folder / "broker.log";
  // The line holds the path, which differs from run to run, so the rows cannot spell it out. It is
  // put together here and set in place of `header` by expected().
  const std::string first_line =
      "hubsim-log: the log went on past " + std::to_string(row.cap) + " bytes; the earlier lines are in " + path + ".1";
  // The rows count on a new file holding its first line and four more.
  ASSERT_LE(first_line.size() + 1, 200u) << "the temporary folder's name is too long for these rows";
  // Takes the lines by value because the row is const and shared. Only a line equal to `header` is
  // exchanged; the others stay as the row has them.
  const auto expected = [&](std::vector<std::string> lines) {
    for (std::string& line : lines) {
      if (line == header) line = first_line;
    }
    return lines;
  };

  // The log stays open up to the end of the test. The checks read the file beside it, so a line
  // that it held back in memory would be missed.
  hubsim::CappedLog log(path, row.cap, row.budget);
  // The caps of the rows are large enough to be taken as given; a smaller one is raised, as
  // SmallCapIsRaisedToHoldTheFirstLineAndMore shows.
  EXPECT_EQ(log.cap_bytes(), row.cap);
  for (std::size_t i = 0; i < row.steps.size(); ++i) {
    const LogStep& step = row.steps[i];
    SCOPED_TRACE("step " + std::to_string(i + 1));
    switch (step.what) {
      case LogStep::write: log.write(step.line, at(step.at)); break;
      case LogStep::tick: log.tick(at(step.at)); break;
      case LogStep::finish: log.finish(at(step.at)); break;
      case LogStep::file_holds: EXPECT_EQ(read_lines(path).size(), step.lines); break;
    }
  }
  EXPECT_EQ(read_lines(path), expected(row.file));
  // A row without moved_aside also claims something: no PATH.1 may exist, so the log must not have
  // moved a file that was still within its cap.
  if (row.moved_aside) {
    EXPECT_EQ(read_lines(path + ".1"), expected(*row.moved_aside));
    EXPECT_LE(fs::file_size(path + ".1"), row.cap);
  } else {
    EXPECT_FALSE(fs::exists(path + ".1"));
  }
  EXPECT_LE(fs::file_size(path), row.cap);
  // The log decides by its own count of bytes whether a line still fits, so that count has to
  // agree with the file on disk, also after a move and after a cut line.
  EXPECT_EQ(log.size(), fs::file_size(path));
  EXPECT_EQ(log.write_errors(), 0u) << log.last_error();
}

// Used by the rows about the budget, whose few short lines come nowhere near it, so that no move
// mixes into their counts.
constexpr std::uintmax_t big = hubsim::CappedLog::default_cap_bytes;
// The mark of 35 bytes counts towards the cap. With a cap of 1000, a cut line keeps 964 bytes of
// its own: 964 and 35 and the line end make 1000.
const std::string cut_mark = " [hubsim-log: cut at the log's cap]";

// In budget_then_counted, the lines at 0, 1 and 2 s use up the budget and those at 3 and 59 s are
// counted. The line at 60 s begins a new minute, so the count of two goes in before it, and with
// f, g and h the file holds 3 + 1 + 3 = 7 lines. In the rows with a cap of 1000, five lines of 200
// bytes fill the file exactly, and the sixth is what moves it aside. A file started by a move has
// its header first, so four more such lines fit.
INSTANTIATE_TEST_SUITE_P(
    Hub, CappedLogTable,
    ::testing::Values(
        CappedCase{"budget_then_counted",
                   big,
                   3,
                   {line_at(0, "1: a"), line_at(1, "1: b"), line_at(2, "1: c"), line_at(3, "1: d"), line_at(59, "1: e"),
                    file_holds(3), line_at(60, "1: f"), line_at(61, "1: g"), line_at(62, "1: h"), line_at(63, "1: i"),
                    line_at(64, "1: j"), file_holds(7), finish_at(65)},
                   {"1: a", "1: b", "1: c", left_out(2), "1: f", "1: g", "1: h", left_out(2)}},
        CappedCase{"count_written_when_quiet",
                   big,
                   1,
                   {line_at(0, "1: a"), line_at(1, "1: b"), tick_at(59), file_holds(1), tick_at(60), file_holds(2),
                    tick_at(200), line_at(201, "1: c")},
                   {"1: a", left_out(1), "1: c"}},
        CappedCase{"minute_within_its_budget_leaves_no_count",
                   big,
                   2,
                   {line_at(0, "1: a"), line_at(1, "1: b"), tick_at(60), line_at(61, "1: c"), finish_at(62)},
                   {"1: a", "1: b", "1: c"}},
        CappedCase{"plugin_lines_outside_the_budget",
                   big,
                   1,
                   {line_at(0, "1700000000: hubsim: refused device 'x'"), line_at(0, "1700000000: broker a"),
                    line_at(1, "1700000000: hubsim: y"), line_at(2, "hubsim: z"), line_at(3, "1700000000: broker b"),
                    // Only where the plugin's lines have it: a device picks its client id.
                    line_at(4, "1700000000: New client connected as hubsim: evil"), finish_at(5)},
                   {"1700000000: hubsim: refused device 'x'", "1700000000: broker a", "1700000000: hubsim: y",
                    "hubsim: z", left_out(2)}},
        CappedCase{"full_file_stays_until_a_line_would_pass_the_cap",
                   1000,
                   300,
                   {line_at(0, padded("L1")), line_at(0, padded("L2")), line_at(0, padded("L3")), line_at(0, padded("L4")),
                    line_at(0, padded("L5"))},
                   {padded("L1"), padded("L2"), padded("L3"), padded("L4"), padded("L5")}},
        CappedCase{"file_past_the_cap_moved_aside",
                   1000,
                   300,
                   {line_at(0, padded("L1")), line_at(0, padded("L2")), line_at(0, padded("L3")), line_at(0, padded("L4")),
                    line_at(0, padded("L5")), line_at(0, padded("L6"))},
                   {header, padded("L6")},
                   std::vector<std::string>{padded("L1"), padded("L2"), padded("L3"), padded("L4"), padded("L5")}},
        CappedCase{"second_move_replaces_the_first",
                   1000,
                   300,
                   {line_at(0, padded("L1")), line_at(0, padded("L2")), line_at(0, padded("L3")), line_at(0, padded("L4")),
                    line_at(0, padded("L5")), line_at(0, padded("L6")), line_at(0, padded("L7")), line_at(0, padded("L8")),
                    line_at(0, padded("L9")), line_at(0, padded("L10"))},
                   {header, padded("L10")},
                   std::vector<std::string>{header, padded("L6"), padded("L7"), padded("L8"), padded("L9")}},
        CappedCase{"plugin_lines_within_the_cap",
                   1000,
                   0,
                   {line_at(0, padded("1: hubsim: 1")), line_at(0, padded("1: hubsim: 2")), line_at(0, padded("1: hubsim: 3")),
                    line_at(0, padded("1: hubsim: 4")), line_at(0, padded("1: hubsim: 5")), line_at(0, padded("1: hubsim: 6")),
                    line_at(0, "1: broker"), finish_at(1)},
                   {header, padded("1: hubsim: 6"), left_out(1)},
                   std::vector<std::string>{padded("1: hubsim: 1"), padded("1: hubsim: 2"), padded("1: hubsim: 3"),
                                            padded("1: hubsim: 4"), padded("1: hubsim: 5")}},
        // A first line that fills the file to its cap exactly, line end and all, goes in whole.
        CappedCase{"line_of_exactly_the_cap_is_kept_whole",
                   1000,
                   300,
                   {line_at(0, std::string(999, 'x'))},
                   {std::string(999, 'x')}},
        CappedCase{"line_one_over_the_cap_is_cut",
                   1000,
                   300,
                   {line_at(0, std::string(1000, 'x'))},
                   {std::string(1000 - 1 - cut_mark.size(), 'x') + cut_mark}},
        CappedCase{"line_longer_than_the_cap_is_cut",
                   1000,
                   300,
                   {line_at(0, std::string(3000, 'x')), line_at(0, "1: next")},
                   {header, "1: next"},
                   std::vector<std::string>{std::string(1000 - 1 - cut_mark.size(), 'x') + cut_mark}}),
    harness::RowName());

TEST(HubCappedLog, NewFileIsPrivateAndAnOldOneIsMadePrivateAndAppendedTo) {
  LogFolder folder;
  ASSERT_TRUE(folder.made());
  {
    // The inner block ends this log before the second half. Nothing is written to it, so the file
    // and its mode come from the constructor alone.
    hubsim::CappedLog log(folder / "new.log");
    struct stat status {};
    ASSERT_EQ(stat((folder / "new.log").c_str(), &status), 0) << "the file is not there from the start";
    EXPECT_EQ(status.st_mode & 0777, 0600u);
  }
  const std::string path = folder / "old.log";
  // The stream is a temporary, closed at the end of the statement, so all 600 bytes are on disk
  // before the log looks at the file.
  std::ofstream(path) << padded("old") << '\n' << padded("old") << '\n' << padded("old") << '\n';
  // Sets the mode outright, because the one that the stream gave depends on the umask of whoever
  // runs the tests.
  ASSERT_EQ(chmod(path.c_str(), 0644), 0);
  hubsim::CappedLog log(path, 1000, 300);
  // What the file held before counts towards the cap. From 600 bytes, two lines of 200 reach 1000
  // exactly, and a third no longer fits.
  EXPECT_EQ(log.size(), 600u);
  struct stat status {};
  ASSERT_EQ(stat(path.c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 0777, 0600u) << "a file made before is still open to others";
  log.write(padded("new1"), at(0));
  log.write(padded("new2"), at(0));
  EXPECT_EQ(read_lines(path), (std::vector<std::string>{padded("old"), padded("old"), padded("old"), padded("new1"),
                                                        padded("new2")}));
  // This line would make 1200 bytes, so the file with the old and the new lines goes to PATH.1
  // together, and the new file holds its first line and new3.
  log.write(padded("new3"), at(0));
  EXPECT_EQ(read_lines(path + ".1"), (std::vector<std::string>{padded("old"), padded("old"), padded("old"),
                                                               padded("new1"), padded("new2")}));
  EXPECT_EQ(read_lines(path).size(), 2u);
}

// The table's rows give their own cap and budget; the writer's log takes these, which the README
// names.
TEST(HubCappedLog, LeftAsItIsCapsAt16MBAndTakes300BrokerLinesAMinute) {
  LogFolder folder;
  ASSERT_TRUE(folder.made());
  const std::string path = folder / "broker.log";
  hubsim::CappedLog log(path);
  EXPECT_EQ(log.cap_bytes(), 16u * 1024 * 1024);
  // All 301 lines come at the same moment, so they fall into one minute and exactly one of them is
  // past the default budget.
  for (int i = 0; i < 301; ++i) log.write("1: broker line " + std::to_string(i), at(0));
  EXPECT_EQ(read_lines(path).size(), 300u);
  // No later line or tick comes to end the minute, so the count of the one line left out is
  // written only by finish().
  log.finish(at(1));
  const std::vector<std::string> lines = read_lines(path);
  ASSERT_EQ(lines.size(), 301u);
  EXPECT_EQ(lines.back(), left_out(1));
}

TEST(HubCappedLog, SmallCapIsRaisedToHoldTheFirstLineAndMore) {
  LogFolder folder;
  ASSERT_TRUE(folder.made());
  const std::string path = folder / "broker.log";
  // A cap of 10 bytes could not hold even the line that names the earlier file, so the log takes a
  // larger one, and the bounds below are checked against cap_bytes() and not against 10.
  hubsim::CappedLog log(path, 10, 300);
  EXPECT_GT(log.cap_bytes(), 256u);
  for (int i = 0; i < 50; ++i) log.write("1: line " + std::to_string(i), at(0));
  EXPECT_LE(fs::file_size(path), log.cap_bytes());
  // Without an error_code, file_size throws if the file is missing, so this also shows that a move
  // took place. The 50 lines are 540 bytes in all, and the raised cap has to be below that for the
  // test to hold.
  EXPECT_LE(fs::file_size(path + ".1"), log.cap_bytes());
  const std::vector<std::string> lines = read_lines(path);
  ASSERT_GE(lines.size(), 2u);
  // The message names the cap that was asked for, 10, and not the raised one.
  EXPECT_EQ(lines.front(), "hubsim-log: the log went on past 10 bytes; the earlier lines are in " + path + ".1");
  EXPECT_EQ(lines.back(), "1: line 49");
}

struct UnwritableCase : harness::Row {
  // A plain function pointer is enough, since the lambdas in the rows capture nothing. It runs
  // before the log is made, so the constructor already meets the obstacle.
  void (*prepare)(const LogFolder& folder);  // makes broker.log unwritable
  std::size_t lines;                         // written, 200 bytes each, with a cap of 1000
  // One for each line that did not reach the file, so it can be smaller than `lines` when the
  // first ones still fitted.
  std::size_t errors;
  std::string error_words;
};

class UnwritableLog : public ::testing::TestWithParam<UnwritableCase> {};

TEST_P(UnwritableLog, CountsWhatItCannotWriteAndGoesOn) {
  const UnwritableCase& row = GetParam();
  LogFolder folder;
  ASSERT_TRUE(folder.made());
  // The target of the link in the first row. The log must refuse to follow a link, and this file's
  // text, read again at the end, shows whether it did.
  std::ofstream(folder / "elsewhere") << "untouched\n";
  row.prepare(folder);
  const std::string path = folder / "broker.log";
  {
    hubsim::CappedLog log(path, 1000, 300);
    // The budget of 300 is far above these few lines, so a line missing here is one that could not
    // be written and not one that was counted out.
    for (std::size_t i = 0; i < row.lines; ++i) log.write(padded("1: line " + std::to_string(i)), at(0));
    log.finish(at(1));
    EXPECT_EQ(log.write_errors(), row.errors);
    EXPECT_NE(log.last_error().find(row.error_words), std::string::npos) << log.last_error();
  }
  EXPECT_EQ(read_whole(folder / "elsewhere"), "untouched\n");
  std::error_code not_there;
  // symlink_status looks at the name itself and not at what a link leads to. Only a real file has
  // a size to hold against the cap; the link, the folder and the fifo are passed over.
  if (fs::is_regular_file(fs::symlink_status(path))) {
    EXPECT_LE(fs::file_size(path, not_there), 1000u);
  }
}

// The first three rows put something else where the file should be, so both lines fail. In the
// last, broker.log.1 is a folder with something in it, which a rename cannot replace. Five lines
// of 200 bytes fill the cap of 1000, the move for the sixth fails, and so does that for the
// seventh: two errors out of seven lines, with the file still within its cap.
INSTANTIATE_TEST_SUITE_P(
    Hub, UnwritableLog,
    ::testing::Values(
        UnwritableCase{"link_in_its_place", [](const LogFolder& f) { fs::create_symlink(f / "elsewhere", f / "broker.log"); },
                       2, 2, "cannot open"},
        UnwritableCase{"folder_in_its_place", [](const LogFolder& f) { fs::create_directory(f / "broker.log"); }, 2, 2,
                       "cannot open"},
        // No reader at the other end: opening must not wait for one.
        UnwritableCase{"fifo_in_its_place", [](const LogFolder& f) { ASSERT_EQ(mkfifo((f / "broker.log").c_str(), 0600), 0); },
                       2, 2, "cannot open"},
        // The file cannot be moved aside: past its cap, lines are left out.
        UnwritableCase{"file_cannot_be_moved_aside",
                       [](const LogFolder& f) { fs::create_directories(f / "broker.log.1/kept"); }, 7, 2,
                       "cannot move"}),
    harness::RowName());

TEST(HubCappedLog, LogInAFolderThatIsGoneStartsOnceTheFolderIsThere) {
  LogFolder folder;
  ASSERT_TRUE(folder.made());
  const std::string path = folder / "later/broker.log";
  // The folder is missing, and still the constructor neither throws nor gives up for good: each
  // write that finds no open file tries to open it again.
  hubsim::CappedLog log(path, 1000, 300);
  log.write("1: lost", at(0));
  EXPECT_EQ(log.write_errors(), 1u);
  EXPECT_NE(log.last_error().find("cannot open " + path), std::string::npos) << log.last_error();
  fs::create_directory(folder / "later");
  // The file can be made now and gets this line only. "1: lost" was counted as an error when it
  // failed and is not kept for later, so the count stays at 1.
  log.write("1: kept", at(1));
  EXPECT_EQ(read_lines(path), std::vector<std::string>{"1: kept"});
  EXPECT_EQ(log.write_errors(), 1u);
}

// ---- LineSplitter ----

struct SplitCase : harness::Row {
  std::size_t max_line;
  // Pieces as reads from a pipe may bring them, cut at places that have nothing to do with the
  // line ends.
  std::vector<std::string> chunks;
  std::vector<std::string> lines;  // "<cut>" stands for the mark of a cut line
  // What end() must give: the text after the last line end, or nothing if the input stopped at a
  // line end or within a line already cut.
  std::optional<std::string> last = std::nullopt;
};

class LogLineSplitter : public ::testing::TestWithParam<SplitCase> {};

TEST_P(LogLineSplitter, GivesLinesUpToTheLongestAndCutsTheRest) {
  const SplitCase& row = GetParam();
  hubsim::LineSplitter splitter(row.max_line);
  std::vector<std::string> lines;
  for (const std::string& chunk : row.chunks) {
    for (std::string& line : splitter.feed(chunk)) lines.push_back(std::move(line));
  }
  std::vector<std::string> expected = row.lines;
  for (std::string& line : expected) {
    // The mark holds the length limit of the splitter, so it differs between rows and is asked for
    // here. The 5 is the length of "<cut>".
    if (line.ends_with("<cut>")) line.replace(line.size() - 5, 5, splitter.cut_mark());
  }
  EXPECT_EQ(lines, expected);
  // The lines above come from feed() alone. For "abcdefg" with a limit of 4, feed() has already
  // given the cut line, so end() must not give it a second time.
  EXPECT_EQ(splitter.end(), row.last);
}

// In cut_line_over_chunks, "ab" is held back, "cd" brings the line to its limit of 4, and the "e"
// makes it too long: "abcd" goes out with the mark. The "f", "gh" and "i" that follow are dropped
// up to the line end, and "j" is a line of its own again. A line of just 4 bytes gets no mark,
// even if its line end comes in the same chunk as its last bytes.
INSTANTIATE_TEST_SUITE_P(
    Hub, LogLineSplitter,
    ::testing::Values(SplitCase{"lines_across_chunks", 10, {"ab", "c\nde", "f\n"}, {"abc", "def"}},
                      SplitCase{"last_line_without_its_end", 10, {"a\nb"}, {"a"}, "b"},
                      SplitCase{"empty_lines_kept", 10, {"\n\na\n"}, {"", "", "a"}},
                      SplitCase{"longest_line_whole", 4, {"abcd\n"}, {"abcd"}},
                      SplitCase{"one_byte_more_is_cut", 4, {"abcde\nf\n"}, {"abcd<cut>", "f"}},
                      SplitCase{"cut_line_over_chunks", 4, {"ab", "cdef", "gh", "i\nj\n"}, {"abcd<cut>", "j"}},
                      SplitCase{"cut_line_at_the_end_of_input", 4, {"abcdefg"}, {"abcd<cut>"}},
                      SplitCase{"line_ends_at_the_longest_within_a_chunk", 4, {"ab", "cd\ne\n"}, {"abcd", "e"}}),
    harness::RowName());

TEST(HubLogLineSplitter, CutMarkNamesTheLongestLine) {
  EXPECT_EQ(hubsim::LineSplitter().cut_mark(), " [hubsim-log: cut, the line went on past 65536 bytes]");
}

// ---- The program hubsim-log ----

struct WriterRun {
  // The defaults stand for a run that did not take place. run_writer returns them when it cannot
  // start the child, so a test's assertion on `exited` stops it before it reads any files.
  bool exited = false;
  int status = -1;
  int signal = 0;
};

// Waits for the child's end; one that does not end in time is ended, so that a hang fails the
// test instead of holding up the run.
WriterRun wait_for(pid_t pid) {
  // waitpid has no time limit of its own. A pidfd becomes readable when its process ends, so poll
  // can wait on it with one. If the kernel gives no pidfd, the wait below has no limit.
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (pidfd >= 0) {
    pollfd ended{pidfd, POLLIN, 0};
    int ready;
    // A signal that interrupts the wait starts it again with the full 60 seconds.
    while ((ready = ::poll(&ended, 1, 60000)) < 0 && errno == EINTR) {
    }
    // poll gives 0 only when the time is up. The killed child is still collected below and comes
    // back with signal 9 and `exited` false, which fails the test.
    if (ready == 0) ::kill(pid, SIGKILL);
    ::close(pidfd);
  }
  int status = 0;
  // Collects the child also when the pidfd has already told of its end; otherwise it would stay
  // behind as a zombie and its status would be unknown.
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  WriterRun run;
  run.exited = WIFEXITED(status);
  // The exit status has a meaning only after a normal exit, and the signal only after a death by
  // one, so the field that does not apply keeps its -1 or 0.
  run.status = run.exited ? WEXITSTATUS(status) : -1;
  run.signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
  return run;
}

// Runs the writer with `input` on its standard input (then closed) and its standard error on
// `error_fd`, as the hub's start script does: no shell between, SIGPIPE at its default action.
WriterRun run_writer(const std::vector<std::string>& args, const std::string& input, int error_fd) {
  // The child's end may come before its input is all written; that must fail the test, not end it.
  std::signal(SIGPIPE, SIG_IGN);
  int in[2];
  // O_CLOEXEC keeps the child from inheriting the write end. If it held that end of its own
  // standard input, the pipe would never come to its end and the child would wait for ever.
  if (::pipe2(in, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe: " << std::strerror(errno);
    return {};
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The copies made by dup2 do not carry the close-on-exec flag, so the child is left with its end
  // of the pipe as standard input and error_fd as standard error, while the descriptors they came
  // from close at its start.
  posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, error_fd, STDERR_FILENO);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGPIPE);
  // An ignored signal stays ignored across exec. Without this the child would inherit the SIG_IGN
  // set above, and GoesOnWhenItsStandardErrorIsGone would pass even if the program did nothing
  // about SIGPIPE.
  posix_spawnattr_setsigdefault(&attributes, &signals);
  sigemptyset(&signals);
  posix_spawnattr_setsigmask(&attributes, &signals);
  // The two settings above are used only if their flags are set here.
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  std::vector<std::string> words{HUBSIM_LOG_WRITER};
  words.insert(words.end(), args.begin(), args.end());
  // The pointers lead into the strings of `words`, so that vector must not change between here and
  // the spawn. The null pointer at the end marks where the arguments stop.
  std::vector<char*> argv;
  for (std::string& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  const int spawned = posix_spawn(&pid, HUBSIM_LOG_WRITER, &actions, &attributes, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  ::close(in[0]);
  // posix_spawn returns its error number and does not report through errno, hence
  // strerror(spawned). The write end is closed here as well, since no child will take the input.
  if (spawned != 0) {
    ::close(in[1]);
    ADD_FAILURE() << "cannot start " << HUBSIM_LOG_WRITER << ": " << std::strerror(spawned);
    return {};
  }
  std::size_t done = 0;
  // A pipe takes less than the long inputs at once, so the loop goes on from where the last write
  // stopped. The read end is already closed on this side: if the child ends early, the write fails
  // with EPIPE instead of waiting for ever.
  while (done < input.size()) {
    const ssize_t n = ::write(in[1], input.data() + done, input.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ADD_FAILURE() << "the writer stopped reading: " << std::strerror(errno);
      break;
    }
    done += static_cast<std::size_t>(n);
  }
  ::close(in[1]);
  // The write end has to be closed before this wait, because the writer runs until the end of its
  // input.
  return wait_for(pid);
}

// Runs the writer with its standard error kept in a file of the folder; gives that back.
WriterRun run_writer(const LogFolder& folder, const std::vector<std::string>& args, const std::string& input,
               std::string& error) {
  // Standard error goes to a file and not to a pipe, so the child cannot get stuck on a full one
  // while this side is still busy writing the input.
  const std::string error_path = folder / "stderr";
  // O_TRUNC gives each run an empty file, so a second run in the same folder does not show the
  // messages of the first.
  const int error_fd = ::open(error_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (error_fd < 0) {
    ADD_FAILURE() << "cannot create " << error_path;
    return {};
  }
  const WriterRun run = run_writer(args, input, error_fd);
  ::close(error_fd);
  // Read after the child has ended, so all it had to say is there. If the file could not be
  // created, `error` is left as the caller had it.
  error = read_whole(error_path);
  return run;
}

TEST(HubLogWriter, WritesEveryLineOfAPipeToTheFileUntilItsEnd) {
  LogFolder folder;
  ASSERT_TRUE(folder.made());
  const std::string path = folder / "broker.log";
  std::string input = "1700000000: mosquitto version 2.0.11 running\n";
  // About three times the longest line of 65536 bytes, so it is cut, and the rest of it has to be
  // read away without harm to the line after it.
  input += std::string(200000, 'x') + "\n";
  input += "1700000000: after the long line\n";
  input += "1700000000: hubsim: refused device 'dev1': token expired\n";
  // More than the default budget of 300 lines. If the run stays within one minute, the three
  // broker lines before these leave 297 places, so 297 are written and 23 are counted.
  const int broker_lines = 320;
  for (int i = 0; i < broker_lines; ++i) input += "1700000000: broker line " + std::to_string(i) + "\n";
  input += "1700000000: hubsim: last line, without its end";
  std::string error;
  const WriterRun run = run_writer(folder, {path}, input, error);
  ASSERT_TRUE(run.exited) << "ended by signal " << run.signal;
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(error, "");

  const std::vector<std::string> lines = read_lines(path);
  ASSERT_GE(lines.size(), 5u);
  EXPECT_EQ(lines[0], "1700000000: mosquitto version 2.0.11 running");
  EXPECT_EQ(lines[1], std::string(65536, 'x') + " [hubsim-log: cut, the line went on past 65536 bytes]");
  EXPECT_EQ(lines[2], "1700000000: after the long line");
  EXPECT_EQ(lines[3], "1700000000: hubsim: refused device 'dev1': token expired");
  // Searched for and not expected at a fixed place, since counts may stand before it. It is one of
  // the plugin's lines, so the spent budget does not hold it back, and the writer has to take the
  // rest of its input as a line although no line end came.
  EXPECT_NE(std::find(lines.begin(), lines.end(), "1700000000: hubsim: last line, without its end"), lines.end());
  // Whatever minutes the run took: every broker line after those first ones was written in its
  // order or counted.
  std::size_t written = 0;
  std::size_t counted = 0;
  int next = 0;
  for (const std::string& line : lines) {
    const std::string broker = "1700000000: broker line ";
    if (line.starts_with(broker)) {
      const int number = std::stoi(line.substr(broker.size()));
      // Numbers may be skipped, because lines past the budget are left out, but none may come
      // twice or before an earlier one.
      EXPECT_GE(number, next) << line;
      next = number + 1;
      ++written;
    } else if (line.starts_with("hubsim-log: ") && line.ends_with(" of the broker left out in the last 60 s")) {
      // The 12 is the length of "hubsim-log: ", so the text starts at the number, and stoul stops
      // at the space after it. The counts are added up, as there is one for each minute that left
      // lines out.
      counted += std::stoul(line.substr(12));
    }
  }
  // 297 written and 23 counted give 320, and so does any other split over more minutes. A line
  // that was dropped without being counted would show here.
  EXPECT_EQ(written + counted, static_cast<std::size_t>(broker_lines));
}

TEST(HubLogWriter, GoesOnWhenItsStandardErrorIsGone) {
  LogFolder folder;
  ASSERT_TRUE(folder.made());
  // The read end is closed before the child starts, so what it writes to standard error meets a
  // broken pipe. At its default action SIGPIPE would end it there, and `signal` would name it in
  // the message of the assertion.
  int error[2];
  ASSERT_EQ(::pipe2(error, O_CLOEXEC), 0);
  ::close(error[0]);
  // A file it cannot write: it has something to say on standard error, where no one reads.
  const WriterRun run = run_writer({folder / "gone/broker.log"}, "1: a\n1: b\n", error[1]);
  ::close(error[1]);
  ASSERT_TRUE(run.exited) << "ended by signal " << run.signal;
  EXPECT_EQ(run.status, 0);
}

TEST(HubLogWriter, TellsOnStandardErrorOfLinesItCannotWrite) {
  LogFolder folder;
  ASSERT_TRUE(folder.made());
  std::string error;
  const WriterRun run = run_writer(folder, {folder / "gone/broker.log"}, "1: a\n1: b\n", error);
  ASSERT_TRUE(run.exited);
  EXPECT_EQ(run.status, 0);
  // The / binds tighter than the +, so the folder's path is joined first and then put behind the
  // words.
  EXPECT_NE(error.find("cannot open " + folder / "gone/broker.log"), std::string::npos) << error;
  // The total covers both input lines, while the exit status stays 0: a log that cannot be written
  // does not count as a failure of the program.
  EXPECT_NE(error.find("2 lines could not be written"), std::string::npos) << error;
}

struct UsageCase : harness::Row {
  std::vector<std::string> args;
};

class LogWriterUsage : public ::testing::TestWithParam<UsageCase> {};

TEST_P(LogWriterUsage, IsToldAndExits2) {
  LogFolder folder;
  ASSERT_TRUE(folder.made());
  std::string error;
  // The input is empty, so a program that accepted the arguments by mistake would soon end with
  // another status instead of waiting for lines.
  const WriterRun run = run_writer(folder, GetParam().args, "", error);
  ASSERT_TRUE(run.exited);
  EXPECT_EQ(run.status, 2);
  EXPECT_EQ(error, "usage: hubsim-log FILE [COUNTS_FILE [FAILURES_FILE]]\n");
}

// The usage allows one to three names. The rows lie just outside it, with none and with four, and
// also try an option in place of the file and an empty name in each of the three places.
INSTANTIATE_TEST_SUITE_P(Hub, LogWriterUsage,
                         ::testing::Values(UsageCase{"no_file", {}}, UsageCase{"four_files", {"a.log", "b", "c", "d"}},
                                           UsageCase{"option", {"--help"}}, UsageCase{"empty_name", {""}},
                                           UsageCase{"empty_counts_name", {"a.log", ""}},
                                           UsageCase{"empty_failures_name", {"a.log", "b", ""}}),
                         harness::RowName());

// ---- Connections counted by address ----

struct AddressLineCase : harness::Row {
  std::string line;
  std::optional<std::string> address;
};

class NewConnectionLine : public ::testing::TestWithParam<AddressLineCase> {};

TEST_P(NewConnectionLine, GivesTheAddressOfTheBrokersOwnLineOnly) {
  // Two optionals without a value are equal, so for the rows with nullopt the function must give
  // nothing at all; an empty string would fail.
  EXPECT_EQ(hubsim::new_connection_address(GetParam().line), GetParam().address);
}

// In "::1:46450" the address has colons of its own, so it is the last one that parts it from the
// port. The rows also pin the limits: an address of 45 characters passes and one of 46 does not,
// and a port of six digits is refused. The line must begin with its time and go straight on with
// the broker's words, so neither a client id that repeats those words nor a line of the plugin is
// taken for a connection.
INSTANTIATE_TEST_SUITE_P(
    Hub, NewConnectionLine,
    ::testing::Values(
        AddressLineCase{{"ipv4"}, "1799107457: New connection from 10.77.0.2:46450 on port 8883.", "10.77.0.2"},
        AddressLineCase{{"ipv6"}, "1799107457: New connection from ::1:46450 on port 8883.", "::1"},
        AddressLineCase{{"ipv6_with_ipv4"}, "1: New connection from ::ffff:10.0.0.1:1 on port 8883.", "::ffff:10.0.0.1"},
        AddressLineCase{{"longest_address"},
                        "1: New connection from " + std::string(45, 'a') + ":65535 on port 65535.",
                        std::string(45, 'a')},
        AddressLineCase{{"address_one_too_long"}, "1: New connection from " + std::string(46, 'a') + ":1 on port 8883.",
                        std::nullopt},
        AddressLineCase{{"port_of_six_digits"}, "1: New connection from 10.0.0.1:123456 on port 8883.", std::nullopt},
        AddressLineCase{{"no_port"}, "1: New connection from 10.0.0.1 on port 8883.", std::nullopt},
        AddressLineCase{{"no_listener"}, "1: New connection from 10.0.0.1:5 on port .", std::nullopt},
        AddressLineCase{{"no_time"}, "New connection from 10.0.0.1:5 on port 8883.", std::nullopt},
        AddressLineCase{{"plugin_line"}, "1: hubsim: New connection from 10.0.0.1:5 on port 8883.", std::nullopt},
        AddressLineCase{{"client_id_in_a_line"},
                        "1: New client connected from 10.0.0.9:5 as New connection from 10.0.0.1:5 on port 8883.",
                        std::nullopt},
        AddressLineCase{{"not_an_address"}, "1: New connection from host<1>:5 on port 8883.", std::nullopt},
        AddressLineCase{{"denied"}, "1: Client connection from 10.0.0.1 denied: max_connections exceeded.",
                        std::nullopt}),
    harness::RowName());

// The time in the text is the same for all these lines. ConnectionCounts is given the moment of a
// line as an argument, so the tests set it with at() and not here.
std::string opened_from(const std::string& address, int port = 40000) {
  return "1799107457: New connection from " + address + ":" + std::to_string(port) + " on port 8883.";
}

TEST(ConnectionCounts, CountTheLastMinuteInTenSecondStepsAndEveryOneInAll) {
  hubsim::ConnectionCounts counts;
  // The return value says whether the line was one of a new connection; this one is not, and it
  // must not be counted.
  EXPECT_FALSE(counts.line("1: Client <unknown> disconnected: Protocol error.", at(0)));
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(counts.line(opened_from("10.0.0.1", i), at(0)));
  EXPECT_TRUE(counts.line(opened_from("10.0.0.2"), at(30)));
  EXPECT_TRUE(counts.line(opened_from("10.0.0.2"), at(30)));
  using Count = hubsim::ConnectionCounts::Count;
  // Asks for up to ten addresses as of the given second and turns them into tuples, which can be
  // compared as a whole and are printed when they differ.
  const auto top = [&](int seconds) {
    std::vector<std::tuple<std::string, std::uint64_t, std::uint64_t>> shown;
    for (const Count& count : counts.top(10, at(seconds))) shown.emplace_back(count.address, count.last_minute, count.total);
    return shown;
  };
  using Row = std::tuple<std::string, std::uint64_t, std::uint64_t>;
  EXPECT_EQ(top(30), (std::vector<Row>{{"10.0.0.1", 3, 3}, {"10.0.0.2", 2, 2}}));
  // The first step leaves the last minute once six steps have begun after it.
  EXPECT_EQ(top(59), (std::vector<Row>{{"10.0.0.1", 3, 3}, {"10.0.0.2", 2, 2}}));
  // The connections at 0 s are in the step from 0 to 9. At 59 s that step still belongs to the
  // last minute, at 60 s it does not, so the three drop to 0 while the total stays. The address
  // with two recent ones now comes first, although its total is smaller.
  EXPECT_EQ(top(60), (std::vector<Row>{{"10.0.0.2", 2, 2}, {"10.0.0.1", 0, 3}}));
  // At 90 s the step of the connections at 30 s has left as well. With both at 0 for the last
  // minute, the larger total decides the order.
  EXPECT_EQ(top(90), (std::vector<Row>{{"10.0.0.1", 0, 3}, {"10.0.0.2", 0, 2}}));
  // The limit of 1 applies to the addresses, not to the lines of the text: the heading comes on
  // top of it.
  EXPECT_EQ(counts.text(1, at(90)),
            "# connections opened to the broker by address: ADDRESS LAST-MINUTE TOTAL, most first\n10.0.0.1 0 3\n");
}

TEST(ConnectionCounts, KeepAtMostTheirAddressesTheQuietestMakingWayElseOther) {
  hubsim::ConnectionCounts counts(2);
  counts.line(opened_from("10.0.0.1"), at(0));
  counts.line(opened_from("10.0.0.1"), at(0));
  counts.line(opened_from("10.0.0.2"), at(0));
  // Both opened one within the minute: a third is counted as other.
  counts.line(opened_from("10.0.0.3"), at(10));
  EXPECT_EQ(counts.addresses(), 2u);
  std::vector<std::string> order;
  for (const auto& count : counts.top(10, at(10))) order.push_back(count.address);
  // An address that is already kept does not make way while it has connections in the last minute,
  // so the third one appears only under "other", which is listed last.
  EXPECT_EQ(order, (std::vector<std::string>{"10.0.0.1", "10.0.0.2", "other"}));
  // A minute on, the quietest of the two makes way for a new address.
  counts.line(opened_from("10.0.0.4"), at(70));
  order.clear();
  for (const auto& count : counts.top(10, at(70))) order.push_back(count.address);
  EXPECT_EQ(order, (std::vector<std::string>{"10.0.0.4", "10.0.0.1", "other"}));
}


// ---- Connections that failed before a login ----

using Failed = std::vector<std::pair<std::string, std::string>>;  // address, failure; newest first

// Keeps the two fields that the pairing tests are about and the order of last(). The time and the
// advice have tests of their own below.
Failed failed_of(const hubsim::LoginFailures& failures) {
  Failed out;
  for (const hubsim::LoginFailure& failure : failures.last()) out.emplace_back(failure.address, failure.failure);
  return out;
}

// Feeds the lines to one object in order, as the pairing depends on what came before. Ages are
// taken from the times at the start of the lines, so no clock is passed in.
hubsim::LoginFailures after_lines(const std::vector<std::string>& lines) {
  hubsim::LoginFailures failures;
  for (const std::string& line : lines) failures.line(line);
  return failures;
}

struct PairingCase : harness::Row {
  std::vector<std::string> lines;
  Failed failed;
};

class LoginFailurePairing : public ::testing::TestWithParam<PairingCase> {};

TEST_P(LoginFailurePairing, GivesEachFailureTheAddressOfItsConnection) {
  EXPECT_EQ(failed_of(after_lines(GetParam().lines)), GetParam().failed);
}

// The lines as mosquitto 2.0 writes them (seen from openssl s_client without the CA, with a wrong
// name, with TLS 1.0, as plain HTTP).
const std::string no_ca = "100: OpenSSL Error[0]: error:0A000418:SSL routines::tlsv1 alert unknown ca";
// The words kept as the failure are those after "SSL routines::". The line names no address, so it
// tells only why a connection failed and not whose it was.
const std::string wrong_name = "100: OpenSSL Error[0]: error:0A000412:SSL routines::sslv3 alert bad certificate";
// This is the line that ends a waiting connection. It takes the words of the error line before it;
// without one, its own last words, "Protocol error", are the failure.
const std::string gone = "100: Client <unknown> disconnected: Protocol error.";

INSTANTIATE_TEST_SUITE_P(
    Hub, LoginFailurePairing,
    ::testing::Values(
        PairingCase{{"no_ca"},
                    {"100: New connection from 10.77.0.2:40000 on port 8883.", no_ca, gone},
                    {{"10.77.0.2", "tlsv1 alert unknown ca"}}},
        PairingCase{{"failed_in_the_first_read"},
                    {"100: Client connection from 10.77.0.3 failed: error:0A000418:SSL routines::tlsv1 alert unknown ca."},
                    {{"10.77.0.3", "tlsv1 alert unknown ca"}}},
        PairingCase{{"old_tls"},
                    {"100: Client connection from ::1 failed: error:0A000102:SSL routines::unsupported protocol."},
                    {{"::1", "unsupported protocol"}}},
        // The broker serves its sockets in the order they came: the oldest waiting one fails first.
        PairingCase{{"interleaved_in_socket_order"},
                    {"100: New connection from 10.77.0.2:40000 on port 8883.",
                     "100: New connection from 10.77.0.4:40000 on port 8883.", no_ca, gone, wrong_name, gone},
                    {{"10.77.0.4", "sslv3 alert bad certificate"}, {"10.77.0.2", "tlsv1 alert unknown ca"}}},
        PairingCase{{"a_login_takes_its_connection_out"},
                    {"100: New connection from 10.77.0.2:40000 on port 8883.",
                     "100: New connection from 10.77.0.4:40002 on port 8883.",
                     "100: New client connected from 10.77.0.2:40000 as anna (p2, c1, k60, u'hub/anna/?api-version=1').",
                     no_ca, gone},
                    {{"10.77.0.4", "tlsv1 alert unknown ca"}}},
        PairingCase{{"through_tls_but_no_login"},
                    {"100: New connection from 10.77.0.2:40000 on port 8883.",
                     "100: Client <unknown> disconnected due to protocol error."},
                    {{"10.77.0.2", "protocol error"}}},
        PairingCase{{"the_last_failure_of_an_address"},
                    {"100: New connection from 10.77.0.2:40000 on port 8883.", no_ca, gone,
                     "101: New connection from 10.77.0.3:40000 on port 8883.", no_ca,
                     "101: Client <unknown> disconnected: Protocol error.",
                     "102: New connection from 10.77.0.2:40001 on port 8883.", wrong_name,
                     "102: Client <unknown> disconnected: Protocol error."},
                    {{"10.77.0.2", "sslv3 alert bad certificate"}, {"10.77.0.3", "tlsv1 alert unknown ca"}}},
        // A handshake fails within seconds: a connection open longer logged in and was refused
        // (its device's record tells), or is held idle. At the age limit, one under and one over.
        PairingCase{{"open_one_under_the_age_limit"},
                    {"100: New connection from 10.77.0.2:40000 on port 8883.",
                     "109: Client <unknown> disconnected: Protocol error."},
                    {{"10.77.0.2", "Protocol error"}}},
        PairingCase{{"open_at_the_age_limit"},
                    {"100: New connection from 10.77.0.2:40000 on port 8883.",
                     "110: Client <unknown> disconnected: Protocol error."},
                    {{"10.77.0.2", "Protocol error"}}},
        PairingCase{{"open_one_over_the_age_limit"},
                    {"100: New connection from 10.77.0.2:40000 on port 8883.",
                     "111: Client <unknown> disconnected: Protocol error."},
                    {}},
        PairingCase{{"stale_one_makes_way_for_a_fresh_one"},
                    {"100: New connection from 10.77.0.9:40000 on port 8883.",
                     "120: New connection from 10.77.0.2:40000 on port 8883.",
                     "120: Client <unknown> disconnected: Protocol error."},
                    {{"10.77.0.2", "Protocol error"}}},
        PairingCase{{"no_connection_waiting"}, {no_ca, gone}, {}},
        PairingCase{{"a_logged_in_clients_error_is_its_own"},
                    {"100: OpenSSL Error[0]: error:0A000126:SSL routines::unexpected eof while reading",
                     "100: Client anna disconnected due to protocol error.",
                     "100: New connection from 10.77.0.2:40000 on port 8883.", gone},
                    {{"10.77.0.2", "Protocol error"}}},
        PairingCase{{"a_known_client"},
                    {"100: New connection from 10.77.0.2:40000 on port 8883.",
                     "100: Client anna disconnected, not authorised."},
                    {}},
        PairingCase{{"not_the_brokers_lines"},
                    {"New connection from 10.77.0.2:40000 on port 8883.", "x: Client <unknown> disconnected.",
                     "100: hubsim: Client connection from 10.0.0.1 failed: unknown ca.",
                     "100: Client connection from host<1> failed: error:0A000418:SSL routines::tlsv1 alert unknown ca."},
                    {}},
        // Outside input: the broker's words kept printable and bounded.
        PairingCase{{"unprintable_and_long_words"},
                    {"100: New connection from 10.77.0.2:40000 on port 8883.",
                     "100: OpenSSL Error[0]: error:1:SSL routines::bad\x01\xc3\xa4" + std::string(200, 'x'), gone},
                    {{"10.77.0.2", "bad???" + std::string(hubsim::LoginFailures::max_failure_length - 6, 'x')}}}),
    harness::RowName());

// A line of this kind has both the address and the failure, so it makes an entry at once and needs
// no connection line before it.
std::string failing_from(const std::string& address, int time = 100) {
  return std::to_string(time) + ": Client connection from " + address + " failed: error:0A000418:SSL routines::tlsv1 "
         "alert unknown ca.";
}

TEST(LoginFailures, KeepTheLastAddressesEachOnce) {
  // One below, at and one above the bound, so a limit that is off by one fails in at least one of
  // the rounds.
  for (const std::size_t addresses : {hubsim::LoginFailures::default_max_addresses - 1,
                                      hubsim::LoginFailures::default_max_addresses,
                                      hubsim::LoginFailures::default_max_addresses + 1}) {
    hubsim::LoginFailures failures;
    for (std::size_t i = 0; i < addresses; ++i) EXPECT_TRUE(failures.line(failing_from("10.0.0." + std::to_string(i))));
    const std::size_t kept = std::min(addresses, hubsim::LoginFailures::default_max_addresses);
    ASSERT_EQ(failures.last().size(), kept) << addresses;
    EXPECT_EQ(failures.last().front().address, "10.0.0." + std::to_string(addresses - 1));
    // The oldest made way.
    EXPECT_EQ(failures.last().back().address, "10.0.0." + std::to_string(addresses - kept));
  }
}

TEST(LoginFailures, WaitForAtMostTheirBoundOfConnectionsTheOldestMakingWay) {
  for (const std::size_t opened : {hubsim::LoginFailures::max_open - 1, hubsim::LoginFailures::max_open,
                                   hubsim::LoginFailures::max_open + 1}) {
    hubsim::LoginFailures failures;
    // Dividing by 200 and taking the rest gives each connection an address of its own, with the
    // last part below 200 however many are opened. All carry the time 100, so none of them is too
    // old when the disconnect comes.
    for (std::size_t i = 0; i < opened; ++i)
      failures.line("100: New connection from 10.0." + std::to_string(i / 200) + "." + std::to_string(i % 200) +
                    ":40000 on port 8883.");
    EXPECT_EQ(failures.open_connections(), std::min(opened, hubsim::LoginFailures::max_open));
    // The disconnect names no address. The entry that it makes therefore shows which connection
    // was the oldest one still waiting.
    ASSERT_TRUE(failures.line(gone));
    // The first waiting one fails: the one opened first, unless it made way.
    EXPECT_EQ(failures.last().front().address, opened > hubsim::LoginFailures::max_open ? "10.0.0.1" : "10.0.0.0");
  }
}

struct AdviceCase : harness::Row {
  std::string failure;
  std::string advice_starts;
};

class LoginFailureAdvice : public ::testing::TestWithParam<AdviceCase> {};

// Only the start of the advice is compared, so its later words can change without touching the
// rows. The whole text is printed when the start does not match.
TEST_P(LoginFailureAdvice, SaysWhatToDo) {
  EXPECT_TRUE(hubsim::login_failure_advice(GetParam().failure).starts_with(GetParam().advice_starts))
      << hubsim::login_failure_advice(GetParam().failure);
}

// The advice is chosen by the words of the failure. The two spellings of the bad certificate alert
// must lead to the same advice, and words that no other case knows, such as "no shared group", get
// the general one.
INSTANTIATE_TEST_SUITE_P(
    Hub, LoginFailureAdvice,
    ::testing::Values(
        AdviceCase{{"unknown_ca"}, "tlsv1 alert unknown ca",
                   "does not trust the hub's certificate: give it ca.crt and check the fingerprint"},
        AdviceCase{{"bad_certificate"}, "sslv3 alert bad certificate",
                   "refused the hub's certificate (skypost says: certificate verify failed)"},
        AdviceCase{{"bad_certificate_in_newer_words"}, "ssl/tls alert bad certificate",
                   "refused the hub's certificate (skypost says: certificate verify failed)"},
        AdviceCase{{"old_tls"}, "unsupported protocol", "its TLS is too old"},
        AdviceCase{{"http"}, "http request", "does not speak TLS"},
        AdviceCase{{"gave_up"}, "unexpected eof while reading", "closed the connection during the TLS handshake"},
        AdviceCase{{"no_login"}, "Protocol error", "went away before its login"},
        AdviceCase{{"other"}, "no shared group", "failed before its login"}),
    harness::RowName());

TEST(LoginFailures, FileGoesOnFromWhatAnEarlierStartKept) {
  hubsim::LoginFailures first;
  first.line(failing_from("10.0.0.1", 1799107457));
  // These three lines make one entry as the broker would cause it: a connection, the error's
  // words, then the disconnect that joins them.
  first.line("1799107458: New connection from ::1:40000 on port 8883.");
  first.line(wrong_name);
  first.line("1799107458: Client <unknown> disconnected: Protocol error.");
  const json kept = json::parse(first.json_text());
  ASSERT_EQ(kept.size(), 2u) << kept;
  // The whole object is compared, so a key added to or missing from the file's form fails here.
  // The time is the one at the start of the broker's line, written in UTC.
  EXPECT_EQ(kept[0], (json{{"address", "::1"},
                          {"time", "2027-01-05T00:04:18.000Z"},
                          {"failure", "sslv3 alert bad certificate"},
                          {"advice", hubsim::login_failure_advice("sslv3 alert bad certificate")}}));
  EXPECT_EQ(kept[1]["address"], "10.0.0.1");
  EXPECT_EQ(kept[1]["time"], "2027-01-05T00:04:17.000Z");

  hubsim::LoginFailures next;
  next.load(first.json_text());
  // Loading and writing again must give the same text; otherwise the file would change a little
  // with each start of the writer.
  EXPECT_EQ(next.json_text(), first.json_text());
  // The address was loaded as the older entry. A new failure replaces that entry and moves it to
  // the front, so there are still two.
  next.line(failing_from("10.0.0.1", 1799107500));
  EXPECT_EQ(failed_of(next), (Failed{{"10.0.0.1", "tlsv1 alert unknown ca"}, {"::1", "sslv3 alert bad certificate"}}));
}

TEST(LoginFailures, LoadLeavesOutWhatIsNotTheWritersForm) {
  // The texts run from no JSON at all, through JSON of another shape, to entries with a field
  // missing, an address that is none and a time that cannot be read. load() must take nothing from
  // them and must not throw, since the file may hold anything when the writer starts.
  for (const char* text : {"", "{}", "[1]", "not json", "[{\"address\": \"::1\"}]",
                           "[{\"address\": \"host<1>\", \"time\": \"2027-01-05T00:04:18.000Z\", \"failure\": \"x\"}]",
                           "[{\"address\": \"::1\", \"time\": \"yesterday\", \"failure\": \"x\"}]"}) {
    hubsim::LoginFailures failures;
    failures.load(text);
    EXPECT_TRUE(failures.last().empty()) << text;
  }
  // Stops inside the text of the failure, without its closing quote, so that each use below can
  // add its own last characters and close the entry.
  const std::string entry = R"({"address": "::1", "time": "2027-01-05T00:04:18.000Z", "failure": "a)";
  hubsim::LoginFailures failures;
  // Each address once (the first, newest), the words bounded as the broker's are.
  failures.load("[" + entry + "\\u0001\"}, " + entry + "b\"}]");
  // The JSON escape in the first entry is a control character, which becomes "?". The second entry
  // has the same address and comes later, so its "ab" is dropped.
  EXPECT_EQ(failed_of(failures), (Failed{{"::1", "a?"}}));
}

// The broker's lines of new connections are counted every one, also past the log's budget of
// broker lines a minute, which would leave most of them out during a flood of connections.
TEST(HubLogWriter, CountsEveryNewConnectionBeyondTheLogsBudget) {
  LogFolder folder;
  ASSERT_TRUE(folder.made());
  const std::string path = folder / "broker.log", counts = folder / "connections-by-address";
  // With the default budget of 300 this is 601 lines, more than two minutes' budgets together, so
  // the log must leave some out even if a minute ends during the run.
  const std::size_t flood = 2 * hubsim::CappedLog::default_lines_per_minute + 1;
  std::string input;
  for (std::size_t i = 0; i < flood; ++i) input += opened_from("10.77.0.2", static_cast<int>(1000 + i)) + "\n";
  input += opened_from("10.77.0.3") + "\n";
  std::string error;
  const WriterRun run = run_writer(folder, {path, counts}, input, error);
  ASSERT_TRUE(run.exited);
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(error, "");
  const std::vector<std::string> lines = read_lines(counts);
  // The heading and one line for each of the two addresses. The assertion comes before the lines
  // are read by their index.
  ASSERT_EQ(lines.size(), 3u) << read_whole(counts);
  // The number for the last minute equals the total because the program takes the whole input in
  // far less than a minute.
  EXPECT_EQ(lines[1], "10.77.0.2 " + std::to_string(flood) + " " + std::to_string(flood));
  EXPECT_EQ(lines[2], "10.77.0.3 1 1");
  // The log itself kept its budget.
  EXPECT_LT(read_lines(path).size(), flood);
  struct stat mode{};
  ASSERT_EQ(stat(counts.c_str(), &mode), 0);
  // The file lists addresses of clients, and like the log it can be read and written by its owner
  // only.
  EXPECT_EQ(mode.st_mode & 0777, 0600u);
}

// The failures before a login are read before the cap too, kept in their file and, at the next
// start, gone on from.
TEST(HubLogWriter, KeepsTheFailuresBeforeALoginBeyondTheLogsBudgetAndAcrossStarts) {
  LogFolder folder;
  ASSERT_TRUE(folder.made());
  const std::string path = folder / "broker.log", counts = folder / "connections-by-address",
                    failures = folder / "login-failures";
  std::string input;
  // Twice the budget goes in first, so that the failure after it comes when the log takes no more
  // broker lines.
  for (std::size_t i = 0; i < 2 * hubsim::CappedLog::default_lines_per_minute; ++i)
    input += opened_from("10.77.0.2", static_cast<int>(1000 + i)) + "\n";
  input += "1799107457: Client connection from 10.77.0.3 failed: error:0A000418:SSL routines::tlsv1 alert unknown ca.\n";
  std::string error;
  WriterRun run = run_writer(folder, {path, counts, failures}, input, error);
  ASSERT_TRUE(run.exited);
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(error, "");
  // With exceptions turned off, text that cannot be parsed gives a value that is not an array. The
  // assertion below then fails and shows the file, instead of an exception ending the test without
  // it.
  json kept = json::parse(read_whole(failures), nullptr, false);
  ASSERT_TRUE(kept.is_array() && kept.size() == 1) << read_whole(failures);
  EXPECT_EQ(kept[0]["address"], "10.77.0.3");
  // Makes sure that the test shows what it is meant to: if the log had taken the line, the entry
  // above would say nothing about lines past the budget.
  EXPECT_EQ(read_whole(path).find("10.77.0.3"), std::string::npos) << "the line was within the log's budget";
  // The counts go on beside them.
  EXPECT_NE(read_whole(counts).find("\n10.77.0.2 "), std::string::npos) << read_whole(counts);
  struct stat mode{};
  ASSERT_EQ(stat(failures.c_str(), &mode), 0);
  EXPECT_EQ(mode.st_mode & 0777, 0600u);

  // A second process with the same files. It can know the first failure only from the file, so
  // both entries being there, the new one in front, shows that the file was loaded at the start
  // and not begun anew.
  run = run_writer(folder, {path, counts, failures},
                   "1799107500: Client connection from ::1 failed: error:0A000102:SSL routines::unsupported protocol.\n",
                   error);
  ASSERT_TRUE(run.exited);
  kept = json::parse(read_whole(failures), nullptr, false);
  ASSERT_TRUE(kept.is_array() && kept.size() == 2) << read_whole(failures);
  EXPECT_EQ(kept[0]["address"], "::1");
  EXPECT_EQ(kept[1]["address"], "10.77.0.3");
}

}  // namespace
