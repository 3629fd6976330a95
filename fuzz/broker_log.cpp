// The broker's log as the log writer takes it: its standard input cut into lines (LineSplitter)
// and written to a file kept under its cap (CappedLog). The input's first four bytes choose the
// longest line, the cap, the broker's lines a minute and the seed of the read sizes; the rest is
// what the broker writes. Against a model:
//   - the lines are the same however the bytes arrive (one read, or reads of the sizes the seed
//     draws), and each is the input's line as it was, or its first bytes with the cut mark when it
//     is longer than the longest line (a line of exactly that length is whole);
//   - the file never holds more than its cap, nor does the file moved aside, and the writer's size
//     is the file's;
//   - with a cap that is never reached, every line of the plugin is in the file, and every line of
//     the broker is in it or counted as left out, within the budget of its minute.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "capped_log.h"
#include "fuzz_support.h"

namespace {

// The lines as the model cuts them: by line ends, each at most `max_line` bytes and then marked.
std::vector<std::string> model_lines(std::string_view stream, std::size_t max_line, const std::string& mark) {
  std::vector<std::string> lines;
  while (!stream.empty()) {
    const std::size_t end = stream.find('\n');
    const bool complete = end != std::string_view::npos;
    std::string line(stream.substr(0, complete ? end : stream.size()));
    stream.remove_prefix(complete ? end + 1 : stream.size());
    if (line.size() > max_line) line = line.substr(0, max_line) + mark;
    else if (!complete && line.empty()) break;
    lines.push_back(std::move(line));
  }
  return lines;
}

std::vector<std::string> split_in_reads(std::string_view stream, std::size_t max_line, unsigned seed, bool one_read) {
  hubsim::LineSplitter splitter(max_line);
  std::vector<std::string> lines;
  std::minstd_rand draw(seed + 1);
  while (!stream.empty()) {
    const std::size_t size = one_read ? stream.size() : std::min<std::size_t>(stream.size(), 1 + draw() % 97);
    for (std::string& line : splitter.feed(stream.substr(0, size))) lines.push_back(std::move(line));
    stream.remove_prefix(size);
  }
  if (std::optional<std::string> last = splitter.end()) lines.push_back(std::move(*last));
  return lines;
}

std::string log_folder() {
  static const std::string folder = [] {
    char pattern[] = "/tmp/fuzz-broker-log-XXXXXX";
    if (::mkdtemp(pattern) == nullptr) std::abort();
    return std::string(pattern);
  }();
  return folder;
}

std::uintmax_t file_size(const std::string& path) {
  struct stat status {};
  return ::stat(path.c_str(), &status) == 0 ? static_cast<std::uintmax_t>(status.st_size) : 0;
}

std::string file_text(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  std::ostringstream text;
  text << file.rdbuf();
  return text.str();
}

bool is_plugin(const std::string& line) {
  if (line.starts_with("hubsim: ")) return true;
  const std::size_t digits = line.find_first_not_of("0123456789");
  return digits != 0 && digits != std::string::npos && line.compare(digits, 10, ": hubsim: ") == 0;
}

// The lines written to a log with this cap and budget, one a second of the log's clock apart
// where `step_s` says so.
void write_all(const std::string& path, const std::vector<std::string>& lines, std::uintmax_t cap,
               std::size_t budget, unsigned step_s, bool check_cap) {
  ::unlink(path.c_str());
  ::unlink((path + ".1").c_str());
  hubsim::CappedLog::Clock::time_point now{};
  {
    hubsim::CappedLog log(path, cap, budget);
    for (const std::string& line : lines) {
      log.write(line, now);
      now += std::chrono::seconds(step_s);
      if (check_cap) {
        FUZZ_CHECK(file_size(path) <= log.cap_bytes() && file_size(path + ".1") <= log.cap_bytes(), line);
        FUZZ_CHECK(log.size() == file_size(path), line);
      }
    }
    log.finish(now);
    FUZZ_CHECK(log.write_errors() == 0, log.last_error());
  }
}

// "hubsim-log: N line(s) of the broker left out in the last 60 s": N.
std::optional<unsigned long> left_out_count(const std::string& line) {
  constexpr std::string_view start = "hubsim-log: ";
  if (!line.starts_with(start)) return std::nullopt;
  const std::size_t digits = line.find_first_not_of("0123456789", start.size());
  if (digits == start.size() || digits == std::string::npos) return std::nullopt;
  const unsigned long count = std::stoul(line.substr(start.size(), digits - start.size()));
  const std::string rest = line.substr(digits);
  if (rest != (count == 1 ? " line" : " lines") + std::string(" of the broker left out in the last 60 s"))
    return std::nullopt;
  return count;
}

bool is_subsequence(const std::vector<std::string>& part, const std::vector<std::string>& whole) {
  std::size_t at = 0;
  for (const std::string& line : whole) {
    if (at < part.size() && part[at] == line) ++at;
  }
  return at == part.size();
}

void check_counts(const std::string& path, std::vector<std::string> lines, std::size_t budget, unsigned step_s) {
  // Lines of the broker that read like the writer's own counts are left out of this model.
  std::erase_if(lines, [](const std::string& line) { return line.starts_with("hubsim-log: "); });
  write_all(path, lines, 1ULL << 40, budget, step_s, false);
  FUZZ_CHECK(file_size(path + ".1") == 0, path);
  const std::string text = file_text(path);
  std::vector<std::string> plugin_given, broker_given, plugin_written, broker_written;
  for (const std::string& line : lines) (is_plugin(line) ? plugin_given : broker_given).push_back(line);
  unsigned long left_out = 0;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (const std::optional<unsigned long> count = left_out_count(line)) left_out += *count;
    else (is_plugin(line) ? plugin_written : broker_written).push_back(line);
  }
  FUZZ_CHECK(plugin_written == plugin_given, text);
  FUZZ_CHECK(is_subsequence(broker_written, broker_given), text);
  FUZZ_CHECK(broker_written.size() + left_out == broker_given.size(), text);
  // Within one minute (every line at the same time) the budget is exact.
  if (step_s == 0) FUZZ_CHECK(broker_written.size() == std::min(broker_given.size(), budget), text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 4) return 0;
  const std::size_t max_line = 1 + data[0] % 200;
  const std::uintmax_t cap = 64 + 16 * static_cast<std::uintmax_t>(data[1]);
  const std::size_t budget = data[2] % 9;
  const unsigned seed = data[3];
  const std::string stream = fuzz::text_of(data + 4, size - 4);

  const hubsim::LineSplitter marks(max_line);
  const std::vector<std::string> expected = model_lines(stream, max_line, marks.cut_mark());
  FUZZ_CHECK(split_in_reads(stream, max_line, seed, true) == expected, stream);
  FUZZ_CHECK(split_in_reads(stream, max_line, seed, false) == expected, stream);

  // A line with a line end inside could not come out of the splitter: the file's lines are its own.
  const std::string path = log_folder() + "/broker.log";
  write_all(path, expected, cap, budget, seed % 3 == 0 ? 0 : seed % 40, true);
  check_counts(path, expected, budget, seed % 3 == 0 ? 0 : seed % 40);
  return 0;
}
