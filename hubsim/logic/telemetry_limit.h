// How many telemetry messages a device may send in a second. The broker's plugin interface cannot
// slow a device down, and a message acknowledged and then dropped would be lost without the device
// knowing: a device over its limit is cut off instead (the hub's verdict "disconnect").
//
// Each device has a one-second window that opens at its first message after the last window
// ended; the messages in it are counted, and the one that goes over the limit (and any after it in
// the same window) is refused. So a device that keeps to N a second is never cut, whatever the
// phase of its messages against the clock's seconds.
//
// The windows belong to device ids, not to connections: a device cut off that logs in again within
// the same second is still over its limit until the window ends. A device (or its SDK) that
// reconnects at once would otherwise get N more messages at every reconnect, and the limit would
// be N a reconnect instead of N a second.
#pragma once

#include <chrono>
#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace hubsim {

constexpr std::size_t default_telemetry_limit = 100;  // messages a second per device
constexpr std::size_t max_telemetry_limit = 100000;

// A whole number from `low` to `high`, written in decimal digits alone; none otherwise.
std::optional<std::size_t> parse_limit(std::string_view text, std::size_t low, std::size_t high);

class TelemetryLimit {
 public:
  using Clock = std::chrono::steady_clock;

  explicit TelemetryLimit(std::size_t per_second = default_telemetry_limit) : limit_(per_second) {}

  std::size_t limit() const { return limit_; }

  // One telemetry message of the device at `now`: true while the device keeps to its limit.
  bool admit(const std::string& device_id, Clock::time_point now);

  // Forgets the devices for which `keep(id)` is false (those no longer registered).
  template <typename Keep>
  void forget_unless(Keep keep) {
    std::erase_if(windows_, [&keep](const auto& entry) { return !keep(entry.first); });
  }

  std::size_t size() const { return windows_.size(); }

 private:
  struct Window {
    Clock::time_point opened;
    std::size_t count = 0;  // messages in it, counted up to one over the limit
  };
  std::size_t limit_;
  std::map<std::string, Window> windows_;
};

}  // namespace hubsim
