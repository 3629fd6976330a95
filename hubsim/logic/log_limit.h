// Keeps what one device does out of the log's size: of each device's lines with one reason, the
// first of an interval is written in full and the rest are counted, then summed up in one line when
// the interval ends. The devices counted apart are bounded too; past that, lines are counted
// together.
#pragma once

#include <chrono>
#include <cstddef>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace hubsim {

class LogLimiter {
 public:
  using Clock = std::chrono::steady_clock;

  explicit LogLimiter(Clock::duration interval = std::chrono::seconds(60), std::size_t max_kinds = 1000);

  // True when a line of this device with this reason is to be written in full now; otherwise it
  // is counted.
  bool admit(const std::string& device_id, const std::string& reason, Clock::time_point now);

  // The lines that sum up what was counted in the intervals that have ended by `now`, such as
  // "device 'dev1': 41 more lines in 60 s: token expired" (and, for the devices past the bound,
  // "other devices: 9 more lines in 60 s"); each kind's count starts again.
  std::vector<std::string> summaries(Clock::time_point now);

 private:
  // Bounded by max_kinds whatever the devices do, and by the length of an id as kept (an id past
  // the hub's rule is kept shortened: ids that share its start are counted as one).
  struct Kind {
    Clock::time_point started;  // of its interval
    std::size_t counted = 0;    // lines not written in full since then
    std::size_t carried = 0;    // counted in an interval that ended before summaries() came
  };
  static std::string kept_id(const std::string& device_id);
  std::string summary_of(const std::string& id, const std::string& reason, std::size_t lines) const;

  Clock::duration interval_;
  std::size_t max_kinds_;
  std::map<std::pair<std::string, std::string>, Kind> kinds_;  // by kept id and reason
  Clock::time_point others_started_{};
  std::size_t others_counted_ = 0;
};

}  // namespace hubsim
