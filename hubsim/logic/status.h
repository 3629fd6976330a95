// What the hub keeps of each registered device for the class's status (the owner's request
// "status", class-status.sh): its telemetry in the last minute and since it was registered, the
// times of its first and last message, its last refused login or cut-off with the reason, and its
// last sessions. All but the last minute is the device's record, kept in a file of its own in the
// records folder so that next week's class shows last week's: written durably at each session's
// end and, for other changes, at the hub's next save (at most a second later), read back when the
// hub starts. Whether it is
// connected, and since when, is the table of connections' (connections.h); whether it is enabled,
// the registry's.
//
// Only registered devices get an entry (the hub asks the registry before it records anything), so
// that ids that try to log in cannot grow it; entries of ids no longer registered are forgotten.
// Times come in as arguments: the time of day (WallTime) for what is shown, the steady clock for
// the last minute's count.
#pragma once

#include <array>
#include <deque>
#include <functional>
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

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

// A login and what came of it: how it ended is empty while it lasts.
struct Session {
  WallTime began;
  std::optional<WallTime> ended;  // none while it lasts, and for one the hub's stop ended unseen
  std::string how;
  std::uint64_t messages = 0;
};

// The sessions a record keeps, the newest last: enough for a term of weekly lessons with a few
// retries each, few enough that a record stays a few kilobytes.
constexpr std::size_t max_sessions = 20;

struct DeviceActivity {
  MinuteCount last_minute;
  std::uint64_t total = 0;  // since it was registered (as far as its record goes back)
  std::optional<WallTime> first_message;
  std::optional<WallTime> last_message;
  std::optional<Refusal> last_refusal;  // of a login, or a cut-off
  std::deque<Session> sessions;
  bool changed = false;  // not yet saved
};

// How a session ends when its device disconnects without the hub having cut it, and when the hub
// stopped while it lasted.
inline constexpr const char* ended_by_device = "disconnected";
inline constexpr const char* ended_by_takeover = "replaced by a new login";
inline constexpr const char* ended_by_hub_stop = "the hub stopped";

// A record's file, read back: null for one that is not a record (its problem in `problem`).
// Sessions open in it were cut short by the hub's stop.
std::optional<std::pair<std::string, DeviceActivity>> read_record(const std::string& text, std::string& problem);
std::string record_text(const std::string& device_id, const DeviceActivity& activity);

// The largest record file read back (a full one is about 3 KB).
constexpr std::size_t max_record_size = 64 * 1024;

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
  // A registered device logged in; one whose session still lasts has it ended as replaced.
  void session_began(const std::string& device_id, WallTime now);
  // Its connection ended: cut off where a refusal came since it began, else as `how` says. Saved
  // at once; false (with the problem) when the record could not be saved (it is tried again).
  bool session_ended(const std::string& device_id, const char* how, WallTime now, std::string& problem);

  // The records folder ("" keeps them in memory only): every record in it is read.
  // Gives the problems of the files that could not be read (left as they are).
  std::vector<std::string> open(const std::string& folder);
  // Saves every record changed since the last save; the problems of those that could not be.
  std::vector<std::string> save_changed();
  // Ends every session that lasts as the hub's stop does, and saves.
  std::vector<std::string> stop(WallTime now);
  // A device removed from the hub: its record goes, from memory and disk.
  bool remove(const std::string& device_id, bool& had_one, std::string& problem);

  // Null for a device with nothing recorded.
  const DeviceActivity* of(const std::string& device_id) const;

  // Forgets the devices for which `keep(id)` is false (those no longer registered).
  template <typename Keep>
  void forget_unless(Keep keep) {
    std::erase_if(devices_, [&keep](const auto& entry) { return !keep(entry.first); });
  }

  std::size_t size() const { return devices_.size(); }

 private:
  bool save(const std::string& device_id, DeviceActivity& activity, std::string& problem);

  std::string folder_;
  std::map<std::string, DeviceActivity> devices_;
};

// One device of the owner's status answer:
//   {"deviceId", "name" (null when the registry keeps none), "enabled", "connected", "connectedSince" (null), "messagesLastMinute",
//    "messagesTotal", "firstMessageTime" (null), "lastMessageTime" (null), "lastRefusal": {"time", "reason"} or null,
//    "lastSession": {"began", "ended" (null), "how" (null while it lasts), "messages"} or null}
// with times as utc_text writes them. `activity` null: nothing recorded; `connected_since` none:
// not connected.
nlohmann::ordered_json device_status_json(const std::string& device_id, const std::string& name, bool enabled,
                                          std::optional<WallTime> connected_since, const DeviceActivity* activity,
                                          MinuteCount::Clock::time_point steady_now);

// How a table shows a time.
using TimeShown = std::function<std::string(WallTime)>;

// class-status.sh's rows, the header first, for the devices of the answer (in their order):
//   DEVICE  NAME  ENABLED  CONNECTED  LAST-MINUTE  TOTAL  LAST-MESSAGE  LAST-SESSION  LAST-REFUSAL
// NAME the student's name or "-", CONNECTED "yes since TIME" or "no", LAST-MESSAGE "TIME" or "-",
// LAST-SESSION "TIME to TIME: N messages, HOW" (its end unseen: "TIME: N messages, HOW"; lasting:
// "since TIME: N messages so far") or "-", LAST-REFUSAL "TIME REASON" or "-"; each TIME as `shown`
// gives it. A control character in a name is shown as \xHH.
std::vector<std::vector<std::string>> status_rows(const nlohmann::ordered_json& devices, const TimeShown& shown);

// The rows as a table: each column as wide as its widest cell (in characters, not bytes: names are
// UTF-8) and two spaces apart; every line ends with a line end; none has trailing blanks.
std::string status_table(const nlohmann::ordered_json& devices, const TimeShown& shown = utc_text);

// The rows as CSV (RFC 4180), for a spreadsheet: the same columns, times in UTC as the answer has
// them (ISO 8601), "-" (nothing there) as an empty field; a field with a comma, a quote or a line
// end in quotes, its quotes doubled; each record ends with CR LF.
std::string status_csv(const nlohmann::ordered_json& devices);

}  // namespace hubsim
