// What the hub keeps of each registered device for the class's status (the owner's request
// "status", class-status.sh): its telemetry in the last minute and since the hub started, the time
// of its last message, and its last refused login or cut-off with the reason. Whether it is
// connected, and since when, is the table of connections' (connections.h); whether it is enabled,
// the registry's.
//
// Only registered devices get an entry (the hub asks the registry before it records anything), so
// that ids that try to log in cannot grow it; entries of ids no longer registered are forgotten.
// Times come in as arguments: the time of day (WallTime) for what is shown, the steady clock for
// the last minute's count.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "wall_time.h"

namespace hubsim {

// Messages counted in one-second steps over the last minute: the current second and the 59 before
// it (so between 59 and 60 seconds of messages, whatever the phase).
class MinuteCount {
 public:
  using Clock = std::chrono::steady_clock;

  void add(Clock::time_point now);
  std::uint64_t within_a_minute_of(Clock::time_point now) const;

 private:
  static constexpr std::int64_t never = INT64_MIN / 2;
  static std::int64_t second_of(Clock::time_point time);
  // Bucket s % 60 holds the messages of second s, when seconds_ says it is s.
  std::array<std::uint32_t, 60> counts_{};
  std::array<std::int64_t, 60> seconds_ = filled(never);

  static std::array<std::int64_t, 60> filled(std::int64_t value) {
    std::array<std::int64_t, 60> all{};
    all.fill(value);
    return all;
  }
};

struct Refusal {
  std::string reason;
  WallTime time;
};

struct DeviceActivity {
  MinuteCount last_minute;
  std::uint64_t total = 0;  // since the hub started
  std::optional<WallTime> last_message;
  std::optional<Refusal> last_refusal;  // of a login, or a cut-off
};

// The longest reason kept (the reasons are the hub's own texts; a device's API version shown in one
// is short and already escaped, but it is the device's).
constexpr std::size_t max_reason_size = 200;

class DeviceStatus {
 public:
  using Clock = std::chrono::steady_clock;

  // A telemetry message the hub took from a registered device.
  void telemetry(const std::string& device_id, WallTime now, Clock::time_point steady_now);
  // A registered device's login refused, or its connection cut off, and why.
  void refused(const std::string& device_id, const std::string& reason, WallTime now);

  // Null for a device with nothing recorded.
  const DeviceActivity* of(const std::string& device_id) const;

  // Forgets the devices for which `keep(id)` is false (those no longer registered).
  template <typename Keep>
  void forget_unless(Keep keep) {
    std::erase_if(devices_, [&keep](const auto& entry) { return !keep(entry.first); });
  }

  std::size_t size() const { return devices_.size(); }

 private:
  std::map<std::string, DeviceActivity> devices_;
};

// One device of the owner's status answer:
//   {"deviceId", "name" (null when the registry keeps none), "enabled", "connected", "connectedSince" (null), "messagesLastMinute",
//    "messagesTotal", "lastMessageTime" (null), "lastRefusal": {"time", "reason"} or null}
// with times as utc_text writes them. `activity` null: nothing recorded; `connected_since` none:
// not connected.
nlohmann::ordered_json device_status_json(const std::string& device_id, const std::string& name, bool enabled,
                                          std::optional<WallTime> connected_since, const DeviceActivity* activity,
                                          MinuteCount::Clock::time_point steady_now);

// class-status.sh's text: a header line and one line per device of the answer's "devices" (in their
// order), each column as wide as its widest cell and two spaces apart:
//   DEVICE  NAME  ENABLED  CONNECTED  LAST-MINUTE  TOTAL  LAST-MESSAGE  LAST-REFUSAL
// NAME the student's name or "-", CONNECTED "yes since TIME" or "no", LAST-MESSAGE "TIME" or "-",
// LAST-REFUSAL "TIME REASON" or "-". Widths count characters, not bytes (names are UTF-8), and a
// control character in a name is shown as \xHH. Every line ends with a line end; none has trailing
// blanks.
std::string status_table(const nlohmann::ordered_json& devices);

}  // namespace hubsim
