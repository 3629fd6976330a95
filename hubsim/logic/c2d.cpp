/*
 * Sends a cloud-to-device message at once to a device that is connected and subscribed, or keeps
 * it until the device subscribes. Both paths go through device(), which reads a device's file on
 * first use and holds its waiting messages and the expiries of its sent ones in devices_. send()
 * checks the limit with outstanding(), then calls sent() or keep(); subscribed() empties the
 * waiting list through take_waiting(). keep() and take_waiting() change the disk before memory, so
 * a failure leaves the list as it was. open() comes first: a device already loaded is not read
 * again from another folder.
 */
#include "c2d.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <random>
#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "hub_log.h"
#include "hubcodec/percent.h"
#include "json_input.h"
#include "state_files.h"
#include "topics.h"

namespace hubsim {

namespace {

// The longest file of `limit` waiting messages: each body of 64 KB escaped (a control character
// takes 6 bytes), its topic (65535 bytes at most) and its other fields.
std::size_t longest_waiting_file(std::size_t limit) { return limit * (6 * 64 * 1024 + 65535 + 256) + 256; }

// A message id of the form the service gives (a random UUID).
std::string new_message_id() {
  // Seeded once, at the first call, and shared by the later ones.
  static std::mt19937_64 random{std::random_device{}()};
  const std::uint64_t high = random(), low = random();
  char text[40];
  // The literal 4 is the UUID's version. 0x8000 with 14 random bits gives 8000 to bfff, so the
  // fourth group starts with 8, 9, a or b, the standard variant. The text is 36 characters, which
  // with its NUL fits the buffer.
  std::snprintf(text, sizeof text, "%08x-%04x-4%03x-%04x-%012llx", static_cast<unsigned>(high >> 32),
                static_cast<unsigned>((high >> 16) & 0xFFFF), static_cast<unsigned>(high & 0xFFF),
                static_cast<unsigned>(0x8000 | ((low >> 48) & 0x3FFF)),
                static_cast<unsigned long long>(low & 0xFFFFFFFFFFFFULL));
  return text;
}

}  // namespace

std::string waiting_file_text(const std::string& device_id, const std::vector<C2dMessage>& waiting) {
  nlohmann::ordered_json messages = nlohmann::ordered_json::array();
  for (const C2dMessage& message : waiting) {
    messages.push_back(
        {{"messageId", message.message_id}, {"topic", message.topic}, {"body", message.body}, {"expiry", message.expiry}});
  }
  const nlohmann::ordered_json document = {{"deviceId", device_id}, {"messages", messages}};
  // With `replace`, a body that is not valid UTF-8 is written with replacement characters where
  // dump would otherwise throw.
  return document.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n";
}

// All or nothing: one bad entry refuses the whole file, and `waiting` is assigned only after the
// last entry has passed, so on false it still holds what the caller gave.
bool parse_waiting_file(const std::string& device_id, const std::string& text, std::vector<C2dMessage>& waiting,
                        std::string& problem) {
  const JsonInput input = parse_json(text, {text.size(), 4, false});
  if (!input.value) {
    problem = input.problem;
    return false;
  }
  const nlohmann::ordered_json& document = *input.value;
  // The id inside the file must match too, so a file copied or renamed from another device is
  // refused.
  if (!document.is_object() || !document.contains("deviceId") || document["deviceId"] != device_id ||
      !document.contains("messages") || !document["messages"].is_array()) {
    problem = "not the waiting messages of this device";
    return false;
  }
  std::vector<C2dMessage> read;
  for (const auto& entry : document["messages"]) {
    if (!entry.is_object() || !entry.contains("messageId") || !entry["messageId"].is_string() ||
        !entry.contains("topic") || !entry["topic"].is_string() || !entry.contains("body") ||
        !entry["body"].is_string() || !entry.contains("expiry") ||
        !whole_number(entry["expiry"], INT64_MIN, INT64_MAX).value) {
      problem = "a message without its id, topic, body or expiry";
      return false;
    }
    const std::string topic = entry["topic"];
    // The topic is later published as it stands; without this check an edited file could send a
    // message to another device's inbox.
    if (!topic.starts_with("devices/" + device_id + "/messages/devicebound/")) {
      problem = "a message for another topic";
      return false;
    }
    read.push_back({entry["messageId"], topic, entry["body"], *whole_number(entry["expiry"], INT64_MIN, INT64_MAX).value});
  }
  waiting = std::move(read);
  return true;
}

void CloudToDevice::open(const std::string& folder, std::size_t limit) {
  folder_ = folder;
  limit_ = limit;
  if (!folder_.empty()) mkdir(folder_.c_str(), 0700);
}

std::string CloudToDevice::file_of(const std::string& device_id) const {
  return folder_ + "/" + device_file_name(device_id, ".json");
}

// Null, with the problem, when the file cannot be read or parsed; the entry then stays with
// `loaded` false, so the next call tries the file again. A missing file counts as an empty list.
// The pointer stays good while other devices are added, as std::map does not move its entries, but
// not past remove().
CloudToDevice::Device* CloudToDevice::device(const std::string& device_id, std::string& problem) {
  Device& device = devices_[device_id];
  if (device.loaded || folder_.empty()) {
    device.loaded = true;
    return &device;
  }
  const FileRead file = read_state_file(file_of(device_id), longest_waiting_file(limit_));
  if (file.exists && !file.text) {
    problem = file.error;
    return nullptr;
  }
  if (file.text && !parse_waiting_file(device_id, *file.text, device.waiting, problem)) {
    problem = "the file " + file_of(device_id) + " is not a list of waiting messages: " + problem;
    return nullptr;
  }
  device.loaded = true;
  return &device;
}

// Stops at the first expiry still ahead, so it relies on `sent` being sorted. A message sent at
// 1000 expires at 4600 and is no longer counted at 4600 itself.
void CloudToDevice::forget_expired(Device& device, std::int64_t now) const {
  while (!device.sent.empty() && device.sent.front() <= now) device.sent.pop_front();
}

// Expired waiting messages are only left out of the count here; keep() and take_waiting() are what
// drop them.
std::size_t CloudToDevice::outstanding(const std::string& device_id, std::int64_t now) {
  std::string problem;
  Device* found = device(device_id, problem);
  if (found == nullptr) return 0;
  forget_expired(*found, now);
  const auto alive = std::count_if(found->waiting.begin(), found->waiting.end(),
                                   [now](const C2dMessage& message) { return message.expiry > now; });
  return found->sent.size() + static_cast<std::size_t>(alive);
}

// When the file cannot be read, the expiry goes into the entry device() left in the map, so it is
// still counted later. The sorted insert matters when a message that waited is sent after a newer
// one: 4600 goes in before 5000.
void CloudToDevice::sent(const std::string& device_id, std::int64_t expiry) {
  std::string problem;
  Device* found = device(device_id, problem);
  if (found == nullptr) found = &devices_[device_id];
  // Expiries of one device come in order: every message lives for the same time.
  found->sent.insert(std::upper_bound(found->sent.begin(), found->sent.end(), expiry), expiry);
}

// Builds the new list aside, without the expired messages, and takes it over only once the file is
// written. The limit is not checked here: send() has done that.
bool CloudToDevice::keep(const std::string& device_id, const C2dMessage& message, std::int64_t now,
                         std::string& problem) {
  Device* found = device(device_id, problem);
  if (found == nullptr) return false;
  std::vector<C2dMessage> next;
  for (const C2dMessage& waiting : found->waiting) {
    if (waiting.expiry > now) next.push_back(waiting);
  }
  next.push_back(message);
  if (!folder_.empty() && !write_file_durably(file_of(device_id), waiting_file_text(device_id, next), problem))
    return false;
  found->waiting = std::move(next);
  return true;
}

bool CloudToDevice::remove(const std::string& device_id, std::size_t& waiting, std::string& problem) {
  // A read failure goes to its own string, so that `problem` tells only of a file that could not
  // be removed. The count is taken before the entry is erased, and includes expired messages.
  std::string unreadable;
  const Device* found = device(device_id, unreadable);
  waiting = found != nullptr ? found->waiting.size() : 0;
  devices_.erase(device_id);
  return folder_.empty() || remove_file_durably(file_of(device_id), problem);
}

bool CloudToDevice::take_waiting(const std::string& device_id, std::int64_t now, std::vector<C2dMessage>& alive,
                                 std::size_t& expired, std::string& problem) {
  alive.clear();
  expired = 0;
  Device* found = device(device_id, problem);
  if (found == nullptr) return false;
  if (found->waiting.empty()) return true;
  // The file goes before anything is sent: if the hub stops in between, these messages are lost
  // rather than sent a second time at the next start.
  if (!folder_.empty() && !remove_file_durably(file_of(device_id), problem)) return false;
  for (C2dMessage& message : found->waiting) {
    if (message.expiry <= now) {
      ++expired;
      continue;
    }
    // Adds to the entry's `sent` only, so the loop over `waiting` stays valid; it comes before the
    // move, while the message is whole.
    sent(device_id, message.expiry);
    alive.push_back(std::move(message));
  }
  found->waiting.clear();
  return true;
}

OwnerAnswer CloudToDevice::send(const std::string& id, const nlohmann::ordered_json& request, bool connected,
                                bool subscribed, std::int64_t now) {
  if (!request.contains("body") || !request["body"].is_string()) return {failure(400, "no message body")};
  const std::string body = request["body"];
  std::string properties;
  if (request.contains("properties")) {
    if (!request["properties"].is_array()) return {failure(400, "malformed properties: not a list of pairs")};
    for (const auto& pair : request["properties"]) {
      if (!pair.is_array() || pair.size() != 2 || !pair[0].is_string() || !pair[1].is_string())
        return {failure(400, "malformed properties")};
      properties += hubcodec::percent_encode(pair[0].get<std::string>()) + "=" +
                    hubcodec::percent_encode(pair[1].get<std::string>()) + "&";
    }
  }
  // Properties count in their encoded form with separators: the pair a, b adds the 4 bytes "a=b&".
  // The id and address added below are outside this limit, but inside the topic's.
  if (body.size() + properties.size() > max_c2d_size)
    return {failure(413, "the message is over 64 KB (body and properties)")};
  // With a limit of 50, the 51st message is refused until one of the earlier ones expires or, if
  // waiting, is removed with its device.
  if (outstanding(id, now) >= limit_) {
    return {failure(403, "device '" + id + "' already has " + std::to_string(limit_) +
                             " cloud-to-device messages sent or waiting within their hour")};
  }
  const std::string message_id = new_message_id();
  properties +=
      "%24.mid=" + message_id + "&%24.to=" + hubcodec::percent_encode("/devices/" + id + "/messages/deviceBound");
  const std::string topic = c2d_prefix(id) + properties;
  // The properties travel in the topic, which MQTT bounds.
  if (topic.size() > max_topic_size) return {failure(413, "the properties are too long for a topic")};
  if (connected && subscribed) {
    sent(id, now + c2d_lifetime_s);
    log(LogLevel::notice, "cloud-to-device message %s sent to device '%s'", message_id.c_str(), id.c_str());
    OwnerAnswer answer;
    // "sent" means handed on for the device's session, not acknowledged by the device.
    answer.answer = {{"status", 200}, {"result", "sent"}, {"messageId", message_id}};
    answer.to_device.push_back(Outgoing{id, topic, body, 1});
    return answer;
  }
  std::string problem;
  if (!keep(id, C2dMessage{message_id, topic, body, now + c2d_lifetime_s}, now, problem)) {
    log(LogLevel::error, "cannot keep a cloud-to-device message for device '%s': %s; 500", id.c_str(), problem.c_str());
    return {failure(500, "cannot keep the message: " + problem)};
  }
  const std::string why = !connected ? "device is not connected" : "device has not subscribed to " + c2d_prefix(id) + "#";
  log(LogLevel::notice, "cloud-to-device message %s kept for device '%s' (%s)", message_id.c_str(), id.c_str(),
      why.c_str());
  // "waiting" is the whole outstanding count, this message included: two sent within the hour and
  // this one kept give 3.
  return nlohmann::ordered_json{{"status", 200},
                                {"result", "queued"},
                                {"reason", why},
                                {"messageId", message_id},
                                {"waiting", outstanding(id, now)}};
}

Outbox CloudToDevice::subscribed(const std::string& id, std::int64_t now) {
  std::vector<C2dMessage> alive;
  std::size_t expired = 0;
  std::string problem;
  // On failure nothing has left the list, so the device's next subscription tries again.
  if (!take_waiting(id, now, alive, expired, problem)) {
    log(LogLevel::warning, "device '%s' subscribed to its cloud-to-device messages; the waiting ones stay: %s",
        id.c_str(), problem.c_str());
    return {};
  }
  Outbox out;
  if (alive.empty() && expired == 0) return out;
  for (const C2dMessage& message : alive) out.push_back(Outgoing{id, message.topic, message.body, 1});
  log_device(id, "c2d kept sent", LogLevel::notice,
             "device '%s' subscribed to its cloud-to-device messages: %zu kept sent, %zu expired", id.c_str(),
             alive.size(), expired);
  return out;
}

}  // namespace hubsim
