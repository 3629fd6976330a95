/*
 * Turns the hub's status answers and monitored telemetry into bounded per-device rows, and builds
 * the JSON shown from them. A message is first cut to size by the text helpers, then counted in
 * its row's rate ring and kept in its window. Status answers decide which rows exist, while
 * telemetry may add a row ahead of them. Mutators that alter shown data raise the version, so a
 * caller can compare versions to learn whether a snapshot is stale.
 */
#include "view_state.h"

#include <algorithm>

#include "json_input.h"

namespace hubsim::view {

using json = nlohmann::ordered_json;

namespace {

// Length of the UTF-8 sequence at text[at]; 0 when none starts there (overlong forms, surrogates
// and code points past U+10FFFF are none).
std::size_t utf8_length(std::string_view text, std::size_t at) {
  // ASCII is answered without decoding. `at` must lie inside the text, since the index is not
  // checked.
  if (static_cast<unsigned char>(text[at]) < 0x80) return 1;
  char32_t code_point = 0;
  return utf8_sequence(text, at, code_point);
}

constexpr std::string_view replacement = "\xEF\xBF\xBD";  // U+FFFD

Properties shown_properties(const Properties& properties, const Limits& limits, std::size_t& omitted) {
  Properties shown;
  for (const auto& [name, value] : properties) {
    if (shown.size() == limits.properties) {
      // A property past the limit counts whole, name and value, and the loop goes on so that the
      // later ones are counted too.
      omitted += name.size() + value.size();
      continue;
    }
    std::size_t left_out = 0;
    std::string kept_name = shown_text(name, limits.property_bytes, left_out);
    std::string kept_value = shown_text(value, limits.property_bytes, left_out);
    omitted += left_out;
    shown.emplace_back(std::move(kept_name), std::move(kept_value));
  }
  return shown;
}

json properties_json(const Properties& properties) {
  json object = json::object();
  // Names that are equal once cut share one member, and the later value replaces the earlier.
  for (const auto& [name, value] : properties) object[name] = value;
  return object;
}

}  // namespace

// Adds to `omitted` rather than setting it, so one counter can total several calls; callers start
// it at 0. An invalid byte shown as U+FFFD counts as kept, though it grows from one byte to three.
std::string shown_text(std::string_view text, std::size_t max_bytes, std::size_t& omitted) {
  std::string out;
  std::size_t at = 0;
  while (at < text.size()) {
    const std::size_t length = utf8_length(text, at);
    const std::size_t adds = length == 0 ? replacement.size() : length;
    // Tested before appending, so `at` stays on the first character left out. With max_bytes 4,
    // "ab", a stray 0xFF and "cd" give "ab": the replacement would make 5 bytes, and 3 input bytes
    // are counted as omitted.
    if (out.size() + adds > max_bytes) break;
    if (length == 0) {
      out += replacement;
      ++at;
    } else {
      out.append(text.substr(at, length));
      at += length;
    }
  }
  omitted += text.size() - at;
  return out;
}

// ---- RateHistory ----

std::int64_t RateHistory::step_of(SteadyClock::time_point time) {
  // Steps are counted from the clock's epoch, not from the first message: 1259 seconds falls in
  // step 125.
  return std::chrono::floor<std::chrono::seconds>(time.time_since_epoch()).count() / step.count();
}

void RateHistory::add(SteadyClock::time_point now) {
  const std::int64_t current = step_of(now);
  const std::size_t slot = static_cast<std::size_t>(((current % steps) + steps) % steps);
  // The slot still holds an older step, so its count starts over. Step 125 uses slot 5, which step
  // 65 used before it; without the reset the old messages would be counted as new.
  if (steps_[slot] != current) {
    steps_[slot] = current;
    counts_[slot] = 0;
  }
  // Stops at the maximum instead of wrapping round to 0.
  if (counts_[slot] < UINT32_MAX) ++counts_[slot];
}

std::array<std::uint32_t, RateHistory::steps> RateHistory::counts(SteadyClock::time_point now) const {
  std::array<std::uint32_t, steps> out{};
  const std::int64_t current = step_of(now);
  for (std::size_t i = 0; i < steps; ++i) {
    // Runs from current - 59 at i = 0 to current at i = 59.
    const std::int64_t wanted = current - static_cast<std::int64_t>(steps - 1 - i);
    const std::size_t slot = static_cast<std::size_t>(((wanted % steps) + steps) % steps);
    // A slot not written during the wanted step reads as 0, so quiet periods need no clearing.
    out[i] = steps_[slot] == wanted ? counts_[slot] : 0;
  }
  return out;
}

// ---- Messages ----

std::size_t ShownMessage::bytes() const {
  // MessageWindow adds this on entry and subtracts it on removal, so a kept message must not
  // change in between.
  std::size_t total = device_id.size() + received_time.size() + body.size();
  for (const Properties* list : {&system_properties, &application_properties})
    for (const auto& [name, value] : *list) total += name.size() + value.size();
  return total;
}

json ShownMessage::json() const {
  return {{"deviceId", device_id},
          {"receivedTime", received_time},
          {"systemProperties", properties_json(system_properties)},
          {"applicationProperties", properties_json(application_properties)},
          {"body", body},
          {"bodyOmitted", body_omitted},
          {"propertiesOmitted", properties_omitted}};
}

ShownMessage shown_message(const Telemetry& message, const std::string& received_time, const Limits& limits) {
  ShownMessage shown;
  // What is cut from the device id is not reported.
  std::size_t ignored = 0;
  shown.device_id = shown_text(message.device_id, 1024, ignored);
  shown.received_time = received_time;
  shown.system_properties = shown_properties(message.system_properties, limits, shown.properties_omitted);
  shown.application_properties = shown_properties(message.properties, limits, shown.properties_omitted);
  shown.body = shown_text(message.body, limits.body_bytes, shown.body_omitted);
  return shown;
}

// The size is taken before the move empties the message. The oldest go first, and the size() > 1
// test keeps the newest even when it alone exceeds window_bytes.
void MessageWindow::add(ShownMessage message, const Limits& limits) {
  bytes_ += message.bytes();
  messages_.push_front(std::move(message));
  while (messages_.size() > 1 && (messages_.size() > limits.window_messages || bytes_ > limits.window_bytes)) {
    bytes_ -= messages_.back().bytes();
    messages_.pop_back();
  }
}

// ---- ViewState ----

ViewState::ViewState(Limits limits, std::string view_started)
    : limits_(limits), view_started_(std::move(view_started)) {}

bool ViewState::apply_status(const json& answer) {
  if (hubsim::whole_number_field(answer, "status", 100, 599).value != 200 || !answer.contains("devices") ||
      !answer["devices"].is_array())
    return false;
  bool change = false;
  // A missing field becomes null, so its disappearance also counts as a change.
  const json started = answer.contains("hubStarted") ? answer["hubStarted"] : json(nullptr);
  if (started != hub_started_) {
    hub_started_ = started;
    change = true;
  }
  // Kept as the hub bounds them, as objects only, at most as many as devices are shown.
  json failures = nullptr;
  // An empty array differs from null here: snapshot() shows the former and leaves out the latter.
  if (answer.contains("loginFailures") && answer["loginFailures"].is_array()) {
    failures = json::array();
    for (const json& failure : answer["loginFailures"]) {
      if (failures.size() == limits_.devices) break;
      if (failure.is_object()) failures.push_back(failure);
    }
  }
  if (failures != login_failures_) {
    login_failures_ = std::move(failures);
    change = true;
  }
  std::map<std::string, json> listed;
  for (const json& entry : answer["devices"]) {
    if (listed.size() == limits_.devices) break;
    if (!entry.is_object() || !entry.contains("deviceId") || !entry["deviceId"].is_string()) continue;
    // For a repeated device id the first entry wins, as emplace does not overwrite.
    listed.emplace(entry["deviceId"].get<std::string>(), entry);
  }
  // Erasing a row also drops its count, rate and window, so a device listed again later starts
  // from zero. Rows that telemetry() added go too if this answer lacks them.
  for (auto row = rows_.begin(); row != rows_.end();) {
    if (listed.count(row->first) == 0) {
      row = rows_.erase(row);
      change = true;
    } else {
      ++row;
    }
  }
  for (auto& [id, entry] : listed) {
    // A new row's status is null and so differs from the object listed, which marks the change.
    Row& row = rows_[id];
    if (row.status != entry) {
      row.status = std::move(entry);
      change = true;
    }
  }
  if (change) changed();
  return change;
}

ShownMessage ViewState::telemetry(const Telemetry& message, const std::string& received_time,
                                  SteadyClock::time_point now) {
  // Made before the row is looked up, so the caller gets its event even when the table is full and
  // nothing is stored.
  ShownMessage shown = shown_message(message, received_time, limits_);
  // Rows are keyed by the full device id, not the cut one in `shown`, to match the ids in status
  // answers.
  auto row = rows_.find(message.device_id);
  if (row == rows_.end()) {
    // A device the hub has not listed yet (it registered since the last status answer).
    if (rows_.size() >= limits_.devices) return shown;
    row = rows_.emplace(message.device_id, Row{}).first;
  }
  ++row->second.since_view;
  row->second.rate.add(now);
  // The window takes a copy, because `shown` is also returned.
  row->second.window.add(shown, limits_);
  changed();
  return shown;
}

bool ViewState::set_hub(HubState hub) {
  if (hub == hub_) return false;
  hub_ = std::move(hub);
  changed();
  return true;
}

bool ViewState::tick(SteadyClock::time_point now) {
  const std::int64_t step = RateHistory::step_of(now);
  // last_step_ starts at INT64_MIN, so the first call reports a change.
  if (step == last_step_) return false;
  last_step_ = step;
  changed();
  return true;
}

json ViewState::snapshot(SteadyClock::time_point now) const {
  json devices = json::array();
  for (const auto& [id, row] : rows_) {
    // Works on a copy: fields added to row.status itself would make apply_status() see a change at
    // the next answer.
    json device = row.status.is_object() ? row.status : json{{"deviceId", id}};
    device["messagesSinceView"] = row.since_view;
    if (row.window.messages().empty()) {
      device["lastBody"] = nullptr;
    } else {
      std::size_t omitted = 0;
      // Cut from the body as already kept, so the preview is bounded by both limits.
      device["lastBody"] = shown_text(row.window.messages().front().body, limits_.preview_bytes, omitted);
    }
    json rate = json::array();
    for (const std::uint32_t count : row.rate.counts(now)) rate.push_back(count);
    device["rate"] = std::move(rate);
    devices.push_back(std::move(device));
  }
  json snapshot = {{"hub", {{"connected", hub_.connected}, {"reason", hub_.reason}}},
                   {"hubStarted", hub_started_},
                   {"viewStarted", view_started_},
                   {"rateStepSeconds", RateHistory::step.count()},
                   {"devices", std::move(devices)}};
  if (login_failures_.is_array()) snapshot["loginFailures"] = login_failures_;
  return snapshot;
}

std::optional<json> ViewState::recent(const std::string& device_id) const {
  const auto row = rows_.find(device_id);
  // An unknown device gives nullopt, while a known one without messages gives an empty array.
  if (row == rows_.end()) return std::nullopt;
  json messages = json::array();
  for (const ShownMessage& message : row->second.window.messages()) messages.push_back(message.json());
  return json{{"deviceId", device_id}, {"messages", std::move(messages)}};
}

}  // namespace hubsim::view
