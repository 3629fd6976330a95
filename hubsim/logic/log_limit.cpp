/*
 * Decides which log lines are written in full and turns the rest into counts. Each pair of device
 * id and reason has an entry in a map, started by its first line. admit() looks the pair up and
 * either lets the line through or adds to a count, and summaries() turns the counts into text and
 * removes entries whose interval is over. Both take the time from the caller, and summaries() has
 * to be called regularly, since nothing else frees entries.
 */
#include "log_limit.h"

#include "hubcodec/hex.h"

namespace hubsim {

namespace {

// The hub's rule allows ids up to this long; a longer one is kept (and shown) up to here.
constexpr std::size_t longest_kept_id = 128;

// A summary line stays one line whatever an id holds.
std::string escaped_for_log(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    // The cast matters: where char is signed, a UTF-8 byte such as 0xC3 would be negative and so
    // escaped as if it were a control character.
    if (byte < 0x20 || byte == 0x7f) {
      out += "\\x";
      hubcodec::append_hex(out, byte, hubcodec::HexLetters::lower);
    } else {
      out += c;
    }
  }
  return out;
}

std::string more_lines(std::size_t n) { return std::to_string(n) + (n == 1 ? " more line" : " more lines"); }

}  // namespace

LogLimiter::LogLimiter(Clock::duration interval, std::size_t max_kinds) : interval_(interval), max_kinds_(max_kinds) {}

std::string LogLimiter::kept_id(const std::string& device_id) {
  if (device_id.size() <= longest_kept_id) return device_id;
  return device_id.substr(0, longest_kept_id) + "...";
}

bool LogLimiter::admit(const std::string& device_id, const std::string& reason, Clock::time_point now) {
  std::pair<std::string, std::string> key{kept_id(device_id), reason};
  const auto found = kinds_.find(key);
  if (found != kinds_.end()) {
    Kind& kind = found->second;
    if (now - kind.started < interval_) {
      ++kind.counted;
      return false;
    }
    // Its interval has ended and no summary has come yet: what it counted waits for the next one.
    kind.carried += kind.counted;
    // Cleared because it has just moved to carried; left as it was, it would be summed up twice.
    kind.counted = 0;
    kind.started = now;
    return true;
  }
  // Checked only after the lookup, so pairs already in the map keep their own count when it is
  // full.
  if (kinds_.size() >= max_kinds_) {
    if (others_counted_ == 0) others_started_ = now;
    ++others_counted_;
    return false;
  }
  kinds_.emplace(std::move(key), Kind{now});
  return true;
}

std::string LogLimiter::summary_of(const std::string& id, const std::string& reason, std::size_t lines) const {
  return "device '" + escaped_for_log(id) + "': " + more_lines(lines) + " in " +
         std::to_string(std::chrono::duration_cast<std::chrono::seconds>(interval_).count()) +
         " s: " + escaped_for_log(reason);
}

std::vector<std::string> LogLimiter::summaries(Clock::time_point now) {
  std::vector<std::string> lines;
  for (auto entry = kinds_.begin(); entry != kinds_.end();) {
    Kind& kind = entry->second;
    const bool ended = now - kind.started >= interval_;
    // A running interval keeps its count: with 5 carried and 3 counted so far, this reports 5 and
    // leaves the 3 for later.
    const std::size_t lines_left_out = kind.carried + (ended ? kind.counted : 0);
    if (lines_left_out > 0) lines.push_back(summary_of(entry->first.first, entry->first.second, lines_left_out));
    kind.carried = 0;
    if (ended) {
      entry = kinds_.erase(entry);
    } else {
      ++entry;
    }
  }
  if (others_counted_ > 0 && now - others_started_ >= interval_) {
    lines.push_back("other devices: " + more_lines(others_counted_) + " in " +
                    std::to_string(std::chrono::duration_cast<std::chrono::seconds>(interval_).count()) + " s");
    others_counted_ = 0;
  }
  return lines;
}

}  // namespace hubsim
