#include "status.h"

#include <algorithm>
#include <vector>

#include "hubcodec/hex.h"
#include "json_input.h"

namespace hubsim {

namespace {

// A reason as kept: printable ASCII, anything else as \xHH, at most max_reason_size bytes.
std::string kept_reason(const std::string& reason) {
  std::string kept;
  for (const char c : reason) {
    const auto byte = static_cast<unsigned char>(c);
    std::string piece;
    if (byte < 0x20 || byte >= 0x7f) {
      piece = "\\x";
      hubcodec::append_hex(piece, byte, hubcodec::HexLetters::lower);
    } else {
      piece = c;
    }
    if (kept.size() + piece.size() > max_reason_size) break;
    kept += piece;
  }
  return kept;
}

nlohmann::ordered_json time_or_null(const std::optional<WallTime>& time) {
  return time ? nlohmann::ordered_json(utc_text(*time)) : nlohmann::ordered_json(nullptr);
}

std::string count_of(const nlohmann::ordered_json& object, const char* name) {
  const auto found = object.find(name);
  return found != object.end() && found->is_number_unsigned() ? std::to_string(found->get<std::uint64_t>()) : "0";
}

// A name as the table shows it: "-" for none, control characters as \xHH (a line stays one line).
std::string shown_name(const std::string& name) {
  if (name.empty()) return "-";
  std::string shown;
  for (const char c : name) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7f) {
      char escaped[5];
      std::snprintf(escaped, sizeof escaped, "\\x%02x", byte);
      shown += escaped;
    } else {
      shown += c;
    }
  }
  return shown;
}

// The characters of UTF-8 text, as a terminal gives each a column: every byte that does not
// continue a character.
std::size_t characters_in(const std::string& text) {
  return static_cast<std::size_t>(
      std::count_if(text.begin(), text.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

}  // namespace

std::int64_t MinuteCount::second_of(Clock::time_point time) {
  return std::chrono::floor<std::chrono::seconds>(time.time_since_epoch()).count();
}

void MinuteCount::add(Clock::time_point now) {
  const std::int64_t second = second_of(now);
  const std::size_t bucket = static_cast<std::size_t>(((second % 60) + 60) % 60);
  if (seconds_[bucket] != second) {
    seconds_[bucket] = second;
    counts_[bucket] = 0;
  }
  if (counts_[bucket] < UINT32_MAX) ++counts_[bucket];
}

std::uint64_t MinuteCount::within_a_minute_of(Clock::time_point now) const {
  const std::int64_t second = second_of(now);
  std::uint64_t sum = 0;
  for (std::size_t bucket = 0; bucket < counts_.size(); ++bucket) {
    if (seconds_[bucket] <= second && seconds_[bucket] > second - 60) sum += counts_[bucket];
  }
  return sum;
}

void DeviceStatus::telemetry(const std::string& device_id, WallTime now, Clock::time_point steady_now) {
  DeviceActivity& device = devices_[device_id];
  device.last_minute.add(steady_now);
  ++device.total;
  device.last_message = now;
}

void DeviceStatus::refused(const std::string& device_id, const std::string& reason, WallTime now) {
  devices_[device_id].last_refusal = Refusal{kept_reason(reason), now};
}

const DeviceActivity* DeviceStatus::of(const std::string& device_id) const {
  const auto found = devices_.find(device_id);
  return found != devices_.end() ? &found->second : nullptr;
}

nlohmann::ordered_json device_status_json(const std::string& device_id, const std::string& name, bool enabled,
                                          std::optional<WallTime> connected_since, const DeviceActivity* activity,
                                          MinuteCount::Clock::time_point steady_now) {
  nlohmann::ordered_json refusal = nullptr;
  if (activity != nullptr && activity->last_refusal)
    refusal = {{"time", utc_text(activity->last_refusal->time)}, {"reason", activity->last_refusal->reason}};
  return {{"deviceId", device_id},
          {"name", name.empty() ? nlohmann::ordered_json(nullptr) : nlohmann::ordered_json(name)},
          {"enabled", enabled},
          {"connected", connected_since.has_value()},
          {"connectedSince", time_or_null(connected_since)},
          {"messagesLastMinute", activity != nullptr ? activity->last_minute.within_a_minute_of(steady_now) : 0},
          {"messagesTotal", activity != nullptr ? activity->total : 0},
          {"lastMessageTime", time_or_null(activity != nullptr ? activity->last_message : std::nullopt)},
          {"lastRefusal", refusal}};
}

std::string status_table(const nlohmann::ordered_json& devices) {
  std::vector<std::vector<std::string>> rows = {
      {"DEVICE", "NAME", "ENABLED", "CONNECTED", "LAST-MINUTE", "TOTAL", "LAST-MESSAGE", "LAST-REFUSAL"}};
  if (devices.is_array()) {
    for (const nlohmann::ordered_json& device : devices) {
      if (!device.is_object()) continue;
      const bool connected = flag_of(device, "connected");
      std::string refusal = "-";
      const auto last = device.find("lastRefusal");
      if (last != device.end() && last->is_object())
        refusal = text_of(*last, "time", "?") + " " + text_of(*last, "reason", "");
      rows.push_back({text_of(device, "deviceId", "?"), shown_name(text_of(device, "name", "")),
                      flag_of(device, "enabled") ? "yes" : "no",
                      connected ? "yes since " + text_of(device, "connectedSince", "?") : "no",
                      count_of(device, "messagesLastMinute"), count_of(device, "messagesTotal"),
                      text_of(device, "lastMessageTime", "-"), refusal});
    }
  }
  std::vector<std::size_t> widths(rows[0].size(), 0);
  for (const auto& row : rows) {
    for (std::size_t column = 0; column < row.size(); ++column)
      widths[column] = std::max(widths[column], characters_in(row[column]));
  }
  std::string text;
  for (const auto& row : rows) {
    std::string line;
    for (std::size_t column = 0; column < row.size(); ++column) {
      line += row[column];
      if (column + 1 < row.size()) line += std::string(widths[column] - characters_in(row[column]) + 2, ' ');
    }
    while (!line.empty() && line.back() == ' ') line.pop_back();
    text += line + "\n";
  }
  return text;
}

}  // namespace hubsim
