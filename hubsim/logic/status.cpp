/*
 * Keeps what each device has done (messages, sessions, last refusal) in memory and as one JSON
 * record a device, and turns it into status answers, a text table and CSV. open loads the records;
 * telemetry, refusals and session starts then only mark a device changed, and save_changed writes
 * those later, while the end of a session is written at once. A session is open as long as its
 * `how` is empty, and at most the last one in a device's list is; the methods that count, replace
 * or end sessions all rest on that. Without a folder everything stays in memory.
 */
#include "status.h"

#include <algorithm>
#include <filesystem>
#include <system_error>
#include <vector>

#include "hubcodec/hex.h"
#include "json_input.h"
#include "state_files.h"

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
    // Stops before a piece that would not fit, so an escape is never cut in two: with three bytes
    // left, a four-byte \x0a is dropped whole.
    if (kept.size() + piece.size() > max_reason_size) break;
    kept += piece;
  }
  return kept;
}

nlohmann::ordered_json time_or_null(const std::optional<WallTime>& time) {
  return time ? nlohmann::ordered_json(utc_text(*time)) : nlohmann::ordered_json(nullptr);
}

// A missing, negative or fractional count shows as "0", so a malformed answer still gives a full
// row.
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
      // Four characters, such as \x0a, and the terminating zero.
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
  // Continuation bytes have the form 10xxxxxx: "é" is the bytes C3 A9, and only C3 is counted,
  // giving 1.
  return static_cast<std::size_t>(
      std::count_if(text.begin(), text.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

// An open session has null for both "ended" and "how".
nlohmann::ordered_json session_json(const Session& session) {
  return {{"began", utc_text(session.began)},
          {"ended", time_or_null(session.ended)},
          {"how", session.how.empty() ? nlohmann::ordered_json(nullptr) : nlohmann::ordered_json(session.how)},
          {"messages", session.messages}};
}

// A time field of a record: none where it is null or missing; false where it is there but not a time.
bool read_time(const nlohmann::ordered_json& object, const char* name, std::optional<WallTime>& time) {
  const auto found = object.find(name);
  if (found == object.end() || found->is_null()) return true;
  if (!found->is_string()) return false;
  time = utc_time(found->get<std::string>());
  return time.has_value();
}

// Unlike a time, a count must be there: a missing, negative or fractional one makes the whole
// record unreadable.
bool read_count(const nlohmann::ordered_json& object, const char* name, std::uint64_t& count) {
  const auto found = object.find(name);
  if (found == object.end() || !found->is_number_unsigned()) return false;
  count = found->get<std::uint64_t>();
  return true;
}

// `how` must not be empty, because an empty one is what marks a session as open.
void end_session(Session& session, std::string how, WallTime now) {
  session.ended = now;
  session.how = std::move(how);
}

}  // namespace

// Takes a record whole or not at all: one bad field refuses everything. Only a session's `how` is
// lenient, since a missing or non-text one counts as empty.
std::optional<std::pair<std::string, DeviceActivity>> read_record(const std::string& text, std::string& problem) {
  JsonInput parsed = parse_json(text, JsonRules{max_record_size, 4});
  if (!parsed.value) {
    problem = parsed.problem;
    return std::nullopt;
  }
  const nlohmann::ordered_json& record = *parsed.value;
  // Set ahead of the checks, so that each early return below reports it; cleared once the record
  // is accepted.
  problem = "not a device's record";
  if (!record.is_object()) return std::nullopt;
  const auto id = record.find("deviceId");
  if (id == record.end() || !id->is_string() || id->get<std::string>().empty()) return std::nullopt;
  DeviceActivity activity;
  if (!read_count(record, "messagesTotal", activity.total) || !read_time(record, "firstMessageTime", activity.first_message) ||
      !read_time(record, "lastMessageTime", activity.last_message))
    return std::nullopt;
  const auto refusal = record.find("lastRefusal");
  if (refusal != record.end() && !refusal->is_null()) {
    std::optional<WallTime> time;
    if (!refusal->is_object() || !read_time(*refusal, "time", time) || !time || !refusal->contains("reason") ||
        !(*refusal)["reason"].is_string())
      return std::nullopt;
    // Text that was stored by record_text comes through unchanged, as it is already printable
    // ASCII within the size, and a backslash is not escaped again.
    activity.last_refusal = Refusal{kept_reason((*refusal)["reason"].get<std::string>()), *time};
  }
  const auto sessions = record.find("sessions");
  if (sessions == record.end() || !sessions->is_array()) return std::nullopt;
  for (const nlohmann::ordered_json& kept : *sessions) {
    Session session;
    std::optional<WallTime> began;
    if (!kept.is_object() || !read_time(kept, "began", began) || !began || !read_time(kept, "ended", session.ended) ||
        !read_count(kept, "messages", session.messages))
      return std::nullopt;
    session.began = *began;
    const auto how = kept.find("how");
    if (how != kept.end() && how->is_string()) session.how = kept_reason(how->get<std::string>());
    // One that lasted when the hub stopped unseen (killed, or the machine off) ended then.
    if (session.how.empty()) session.how = ended_by_hub_stop;
    // No session read from disk is open any more, so messages that arrive after a restart are not
    // added to an old session; they count there again once session_began has made a new one. An
    // end time that was null stays unset.
    activity.sessions.push_back(std::move(session));
  }
  while (activity.sessions.size() > max_sessions) activity.sessions.pop_front();
  problem.clear();
  return std::pair{id->get<std::string>(), std::move(activity)};
}

// The inverse of read_record. The last minute's count is not written, so it starts afresh when the
// hub does.
std::string record_text(const std::string& device_id, const DeviceActivity& activity) {
  nlohmann::ordered_json sessions = nlohmann::ordered_json::array();
  for (const Session& session : activity.sessions) sessions.push_back(session_json(session));
  nlohmann::ordered_json refusal = nullptr;
  if (activity.last_refusal)
    refusal = {{"time", utc_text(activity.last_refusal->time)}, {"reason", activity.last_refusal->reason}};
  return nlohmann::ordered_json{{"deviceId", device_id},
                                {"messagesTotal", activity.total},
                                {"firstMessageTime", time_or_null(activity.first_message)},
                                {"lastMessageTime", time_or_null(activity.last_message)},
                                {"lastRefusal", refusal},
                                {"sessions", sessions}}
             .dump() +
         "\n";
}

std::int64_t MinuteCount::second_of(Clock::time_point time) {
  // floor rounds down on both sides of zero, so every bucket covers exactly one whole second.
  return std::chrono::floor<std::chrono::seconds>(time.time_since_epoch()).count();
}

// Counts messages in a ring of one-second buckets, each remembering which second it stands for.
// Old buckets need no clearing by a timer: one is reset when a later second falls on it. Second
// 125 uses bucket 5, and second 185 finds 125 there and starts again from 0.
void MinuteCount::add(Clock::time_point now) {
  const std::int64_t second = second_of(now);
  // The remainder of a negative number is negative in C++, so 60 is added to keep the index within
  // 0 to 59: second -1 gives bucket 59.
  const std::size_t bucket = static_cast<std::size_t>(((second % 60) + 60) % 60);
  if (seconds_[bucket] != second) {
    seconds_[bucket] = second;
    counts_[bucket] = 0;
  }
  // Stops at the largest value rather than wrapping round to 0.
  if (counts_[bucket] < UINT32_MAX) ++counts_[bucket];
}

std::uint64_t MinuteCount::within_a_minute_of(Clock::time_point now) const {
  const std::int64_t second = second_of(now);
  std::uint64_t sum = 0;
  for (std::size_t bucket = 0; bucket < counts_.size(); ++bucket) {
    // The current second and the 59 before it: at second 185, those from 126 to 185 count and 125
    // does not. The check is needed because a bucket keeps its old count until its place is used
    // again.
    if (seconds_[bucket] <= second && seconds_[bucket] > second - 60) sum += counts_[bucket];
  }
  return sum;
}

// Runs for each message, so it only changes memory and leaves the writing to save_changed. A
// device not seen before gets its entry here. The steady clock drives the last-minute count, so
// setting the wall clock does not disturb it.
void DeviceStatus::telemetry(const std::string& device_id, WallTime now, Clock::time_point steady_now) {
  DeviceActivity& device = devices_[device_id];
  device.last_minute.add(steady_now);
  ++device.total;
  if (!device.first_message) device.first_message = now;
  device.last_message = now;
  // Messages that arrive with no open session count in the total only.
  if (!device.sessions.empty() && device.sessions.back().how.empty()) ++device.sessions.back().messages;
  device.changed = true;
}

void DeviceStatus::refused(const std::string& device_id, const std::string& reason, WallTime now) {
  DeviceActivity& device = devices_[device_id];
  // Only the latest refusal is kept. session_ended compares its time with the session's start to
  // tell whether the refusal belongs to that session.
  device.last_refusal = Refusal{kept_reason(reason), now};
  device.changed = true;
}

// A device has one open session at most: one still open is ended as taken over before the new one
// is added. Beyond max_sessions the oldest are dropped.
void DeviceStatus::session_began(const std::string& device_id, WallTime now) {
  DeviceActivity& device = devices_[device_id];
  if (!device.sessions.empty() && device.sessions.back().how.empty())
    end_session(device.sessions.back(), ended_by_takeover, now);
  device.sessions.push_back(Session{now, std::nullopt, "", 0});
  while (device.sessions.size() > max_sessions) device.sessions.pop_front();
  device.changed = true;
}

// Ends the open session and writes the record at once. With no open session there is nothing to do
// and it returns true, so a second call for the same end changes nothing.
bool DeviceStatus::session_ended(const std::string& device_id, const char* how, WallTime now, std::string& problem) {
  const auto found = devices_.find(device_id);
  if (found == devices_.end() || found->second.sessions.empty() || !found->second.sessions.back().how.empty())
    return true;
  DeviceActivity& device = found->second;
  // Only an end reported as the device's own is reworded. If a session began at 10:00 and a
  // refusal came at 10:05, it ends as "cut off: " and that reason; a refusal from 09:50 leaves
  // `how` as given, and so does any other kind of end.
  Session& session = device.sessions.back();
  // The hub refused something of it while it lasted: it was cut off for that.
  if (device.last_refusal && device.last_refusal->time >= session.began && how == std::string(ended_by_device))
    end_session(session, "cut off: " + device.last_refusal->reason, now);
  else
    end_session(session, how, now);
  // Set before saving: if the write fails, the mark stays and the next save_changed tries again.
  device.changed = true;
  return save(device_id, device, problem);
}

// Clears the changed mark only when the record is written, or when there is no folder to write to.
bool DeviceStatus::save(const std::string& device_id, DeviceActivity& activity, std::string& problem) {
  if (folder_.empty()) {
    activity.changed = false;
    return true;
  }
  if (!write_file_durably(folder_ + "/" + device_file_name(device_id, ".json"), record_text(device_id, activity),
                          problem))
    return false;
  activity.changed = false;
  return true;
}

// Loads every readable record and returns a line for each that is not, so one bad file does not
// keep the others from loading. Bad files are left in place. An empty folder name means nothing is
// read here or saved later.
std::vector<std::string> DeviceStatus::open(const std::string& folder) {
  folder_ = folder;
  std::vector<std::string> problems;
  if (folder_.empty()) return problems;
  std::error_code error;
  // The result is not looked at here: if the folder could not be made, opening it for the listing
  // fails too and sets the error reported at the end.
  std::filesystem::create_directories(folder_, error);
  for (const auto& entry : std::filesystem::directory_iterator(folder_, error)) {
    const std::string path = entry.path().string();
    // A temporary file left by an interrupted write (.new-XXXXXX) is passed over.
    if (entry.path().extension() != ".json" || entry.path().filename().string().starts_with(".")) continue;
    const FileRead read = read_state_file(path, max_record_size);
    std::string problem = read.error;
    if (read.text) {
      std::optional<std::pair<std::string, DeviceActivity>> record = read_record(*read.text, problem);
      // A file under another device's name is no record of it.
      if (record && device_file_name(record->first, ".json") != entry.path().filename().string())
        problem = "not the record its name says", record.reset();
      if (record) {
        devices_[record->first] = std::move(record->second);
        continue;
      }
    }
    problems.push_back(path + ": " + problem);
  }
  if (error) problems.push_back("cannot read the records in " + folder_ + ": " + error.message());
  return problems;
}

// Goes on after a failure, so one device's file cannot keep the others from being saved; those
// that failed stay marked for the next call.
std::vector<std::string> DeviceStatus::save_changed() {
  std::vector<std::string> problems;
  for (auto& [id, activity] : devices_) {
    std::string problem;
    if (activity.changed && !save(id, activity, problem)) problems.push_back(problem);
  }
  return problems;
}

// Ends all open sessions with the hub's stop time, then saves. Without this call, read_record
// would find them still open at the next start and close them with no end time.
std::vector<std::string> DeviceStatus::stop(WallTime now) {
  for (auto& [id, activity] : devices_) {
    if (!activity.sessions.empty() && activity.sessions.back().how.empty()) {
      end_session(activity.sessions.back(), ended_by_hub_stop, now);
      activity.changed = true;
    }
  }
  return save_changed();
}

// Forgets the device in memory first, then on disk. had_one tells whether either place knew it,
// and is set even when the removal of the file fails.
bool DeviceStatus::remove(const std::string& device_id, bool& had_one, std::string& problem) {
  had_one = devices_.erase(device_id) > 0;
  if (folder_.empty()) return true;
  const std::string path = folder_ + "/" + device_file_name(device_id, ".json");
  std::error_code error;
  // Looked up before the removal, which itself does not tell a removed file from one that was
  // never there. symlink_status does not follow links, so a link whose target is gone still
  // counts.
  had_one = std::filesystem::exists(std::filesystem::symlink_status(path, error)) || had_one;
  return remove_file_durably(path, problem);
}

// Null when nothing is known of the device. The pointer refers to the kept entry itself, so it
// must not be used after that device is removed.
const DeviceActivity* DeviceStatus::of(const std::string& device_id) const {
  const auto found = devices_.find(device_id);
  return found != devices_.end() ? &found->second : nullptr;
}

// `activity` may be null, for a device that has done nothing yet: its counts are then 0 and its
// times, refusal and session null. steady_now must come from the same clock as the times given to
// telemetry.
nlohmann::ordered_json device_status_json(const std::string& device_id, const std::string& name, bool enabled,
                                          std::optional<WallTime> connected_since, const DeviceActivity* activity,
                                          MinuteCount::Clock::time_point steady_now) {
  nlohmann::ordered_json refusal = nullptr;
  if (activity != nullptr && activity->last_refusal)
    refusal = {{"time", utc_text(activity->last_refusal->time)}, {"reason", activity->last_refusal->reason}};
  nlohmann::ordered_json last_session = nullptr;
  // The latest session, open or ended; session_cell tells the two apart by `how`.
  if (activity != nullptr && !activity->sessions.empty()) last_session = session_json(activity->sessions.back());
  return {{"deviceId", device_id},
          {"name", name.empty() ? nlohmann::ordered_json(nullptr) : nlohmann::ordered_json(name)},
          {"enabled", enabled},
          {"connected", connected_since.has_value()},
          {"connectedSince", time_or_null(connected_since)},
          {"messagesLastMinute", activity != nullptr ? activity->last_minute.within_a_minute_of(steady_now) : 0},
          {"messagesTotal", activity != nullptr ? activity->total : 0},
          {"firstMessageTime", time_or_null(activity != nullptr ? activity->first_message : std::nullopt)},
          {"lastMessageTime", time_or_null(activity != nullptr ? activity->last_message : std::nullopt)},
          {"lastRefusal", refusal},
          {"lastSession", last_session}};
}

namespace {

// A time of the answer as `shown` gives it; a text of another form as it is.
std::string time_cell(const std::string& text, const TimeShown& shown) {
  const std::optional<WallTime> time = utc_time(text);
  return time ? shown(*time) : text;
}

// The last session as a teacher reads whether the exercise is done:
//   "TIME to TIME: N messages, HOW", "TIME: N messages, HOW" (its end unseen), "since TIME: N
//   messages so far", or "-".
std::string session_cell(const nlohmann::ordered_json& device, const TimeShown& shown) {
  const auto found = device.find("lastSession");
  if (found == device.end() || !found->is_object()) return "-";
  const nlohmann::ordered_json& session = *found;
  const std::string began = time_cell(hubsim::text_of(session, "began", "?"), shown);
  const std::string count = count_of(session, "messages");
  // Gives "1 message", but "0 messages" and "12 messages".
  const std::string messages = count + (count == "1" ? " message" : " messages");
  const std::string how = hubsim::text_of(session, "how", "");
  if (how.empty()) return "since " + began + ": " + messages + " so far";
  // Empty for a session whose end the hub did not see; the cell then shows the start alone.
  const std::string ended = hubsim::text_of(session, "ended", "");
  return began + (ended.empty() ? "" : " to " + time_cell(ended, shown)) + ": " + messages + ", " + how;
}

}  // namespace

// The one source of cells for both the table and the CSV, so the two cannot differ in columns. Row
// 0 is always the headings, even when `devices` is not an array, and each row has the same nine
// cells in the headings' order.
std::vector<std::vector<std::string>> status_rows(const nlohmann::ordered_json& devices, const TimeShown& shown) {
  std::vector<std::vector<std::string>> rows = {{"DEVICE", "NAME", "ENABLED", "CONNECTED", "LAST-MINUTE", "TOTAL",
                                                 "LAST-MESSAGE", "LAST-SESSION", "LAST-REFUSAL"}};
  if (!devices.is_array()) return rows;
  for (const nlohmann::ordered_json& device : devices) {
    if (!device.is_object()) continue;
    const bool connected = flag_of(device, "connected");
    std::string refusal = "-";
    const auto last = device.find("lastRefusal");
    if (last != device.end() && last->is_object())
      refusal = time_cell(text_of(*last, "time", "?"), shown) + " " + text_of(*last, "reason", "");
    const std::string last_message = text_of(device, "lastMessageTime", "-");
    rows.push_back({text_of(device, "deviceId", "?"), shown_name(text_of(device, "name", "")),
                    flag_of(device, "enabled") ? "yes" : "no",
                    connected ? "yes since " + time_cell(text_of(device, "connectedSince", "?"), shown) : "no",
                    count_of(device, "messagesLastMinute"), count_of(device, "messagesTotal"),
                    last_message == "-" ? last_message : time_cell(last_message, shown), session_cell(device, shown),
                    refusal});
  }
  return rows;
}

std::string status_table(const nlohmann::ordered_json& devices, const TimeShown& shown) {
  const std::vector<std::vector<std::string>> rows = status_rows(devices, shown);
  // Relies on the heading row being there, and on no row being longer than it.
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
      // Pads to the widest cell plus two blanks: "ab" in a column 6 wide gets 4 + 2. Counted in
      // characters, not bytes, so accented names line up. The width is the column's maximum, so
      // the subtraction cannot go below zero.
      if (column + 1 < row.size()) line += std::string(widths[column] - characters_in(row[column]) + 2, ' ');
    }
    while (!line.empty() && line.back() == ' ') line.pop_back();
    text += line + "\n";
  }
  return text;
}

// The same rows with times in UTC, whatever form the table shows them in.
std::string status_csv(const nlohmann::ordered_json& devices) {
  std::string text;
  for (const std::vector<std::string>& row : status_rows(devices, utc_text)) {
    for (std::size_t column = 0; column < row.size(); ++column) {
      if (column > 0) text += ',';
      const std::string& cell = row[column];
      // "-" stands for no value in the rows; in CSV that is an empty field, with its comma already
      // written.
      if (cell == "-") continue;
      if (cell.find_first_of(",\"\r\n") == std::string::npos) {
        text += cell;
        continue;
      }
      text += '"';
      for (const char c : cell) {
        // A quote inside a quoted field is doubled: say "hi" becomes "say ""hi""".
        if (c == '"') text += '"';
        text += c;
      }
      text += '"';
    }
    text += "\r\n";
  }
  return text;
}

}  // namespace hubsim
