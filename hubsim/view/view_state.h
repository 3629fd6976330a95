// What the view shows of the class, kept by the view itself: every registered device as the hub's
// status answers tell it (enabled, connected, counts, last refusal), and what the view saw of each
// device's telemetry through the monitor (messages since the view started, a rate history of the
// last 10 minutes, a window of recent messages). Pure: it is given the hub's answers, the messages
// and the times, and reads no clock; the view guards it with a mutex.
//
// Its memory is bounded whatever devices send: the number of devices, each device's window (by
// count and by bytes), and each message's body and properties as kept (the rest is left out with
// a note of how many bytes it had).
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "telemetry_line.h"

namespace hubsim::view {

using SteadyClock = std::chrono::steady_clock;

struct Limits {
  std::size_t devices = 10000;           // rows kept (the registry's devices, as the hub lists them)
  std::size_t window_messages = 50;      // recent messages kept per device
  std::size_t window_bytes = 256 * 1024;  // and their bytes (bodies and properties as kept)
  std::size_t body_bytes = 4096;          // of a body kept for display
  std::size_t property_bytes = 512;       // of a property's name, and of its value
  std::size_t properties = 32;            // of each kind, per message
  std::size_t preview_bytes = 120;        // of the last body, in the class table
};

// Text as valid UTF-8 of at most `max_bytes` bytes: each byte that is not part of a UTF-8 sequence
// becomes U+FFFD, and the text is cut before the first character that would not fit. `omitted`:
// how many bytes of the input were left out.
std::string shown_text(std::string_view text, std::size_t max_bytes, std::size_t& omitted);

// Messages in 10-second steps over the last 10 minutes (the current step and the 59 before it).
class RateHistory {
 public:
  static constexpr std::size_t steps = 60;
  static constexpr std::chrono::seconds step{10};

  void add(SteadyClock::time_point now);
  // Oldest first; the last is the current step, so far.
  std::array<std::uint32_t, steps> counts(SteadyClock::time_point now) const;
  static std::int64_t step_of(SteadyClock::time_point time);

 private:
  static constexpr std::int64_t never = INT64_MIN / 2;
  // Slot s % steps holds the messages of step s, when steps_[slot] says it is s.
  std::array<std::uint32_t, steps> counts_{};
  std::array<std::int64_t, steps> steps_ = [] {
    std::array<std::int64_t, steps> all{};
    all.fill(never);
    return all;
  }();
};

// One telemetry message as the view keeps and shows it.
struct ShownMessage {
  std::string device_id;
  std::string received_time;
  Properties system_properties;
  Properties application_properties;
  std::string body;
  std::size_t body_omitted = 0;        // bytes of the body left out
  std::size_t properties_omitted = 0;  // bytes of properties (names, values, whole ones) left out

  std::size_t bytes() const;
  // The event and window form: {"deviceId", "receivedTime", "systemProperties": {...},
  // "applicationProperties": {...}, "body", "bodyOmitted", "propertiesOmitted"}.
  nlohmann::ordered_json json() const;
};

ShownMessage shown_message(const Telemetry& message, const std::string& received_time, const Limits& limits);

// A device's recent messages, newest first, bounded by count and bytes (the newest always kept).
class MessageWindow {
 public:
  void add(ShownMessage message, const Limits& limits);
  const std::deque<ShownMessage>& messages() const { return messages_; }
  std::size_t bytes() const { return bytes_; }

 private:
  std::deque<ShownMessage> messages_;
  std::size_t bytes_ = 0;
};

// Whether the view reaches the hub, and why not.
struct HubState {
  bool connected = false;
  std::string reason = "connecting";
  bool operator==(const HubState&) const = default;
};

class ViewState {
 public:
  ViewState(Limits limits, std::string view_started);

  // The hub's answer to the owner's "status": the rows become the devices it lists (the others are
  // forgotten). True when anything shown changed. An answer that is not a status answer changes
  // nothing.
  bool apply_status(const nlohmann::ordered_json& answer);
  // A message the monitor received; gives it as kept (the telemetry event).
  ShownMessage telemetry(const Telemetry& message, const std::string& received_time, SteadyClock::time_point now);
  // True when it changed.
  bool set_hub(HubState hub);
  // True when the rate history's current step has moved on since the last call: the plots shift.
  bool tick(SteadyClock::time_point now);

  // The class: {"hub": {"connected", "reason"}, "hubStarted", "viewStarted", "rateStepSeconds",
  // "devices": [the hub's fields of each device, and "messagesSinceView", "lastBody" (null),
  // "rate": [60 counts, oldest first]]}, by device id; and "loginFailures" as the hub's answer
  // has it (machines that could not log in, by address), only while the answer carries it.
  nlohmann::ordered_json snapshot(SteadyClock::time_point now) const;
  // A device's recent messages, newest first ({"deviceId", "messages": [...]}); none for a device
  // the view does not know.
  std::optional<nlohmann::ordered_json> recent(const std::string& device_id) const;

  // Counts every change: what was sent from an older one is out of date.
  std::uint64_t version() const { return version_; }
  std::size_t size() const { return rows_.size(); }
  const Limits& limits() const { return limits_; }

 private:
  struct Row {
    nlohmann::ordered_json status;  // the hub's entry for the device; null until an answer listed it
    std::uint64_t since_view = 0;
    RateHistory rate;
    MessageWindow window;
  };
  void changed() { ++version_; }

  Limits limits_;
  std::string view_started_;
  nlohmann::ordered_json hub_started_;
  nlohmann::ordered_json login_failures_;  // null while the hub's answer carries none
  HubState hub_;
  std::map<std::string, Row> rows_;
  std::uint64_t version_ = 0;
  std::int64_t last_step_ = INT64_MIN;
};

}  // namespace hubsim::view
