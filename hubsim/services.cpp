/*
 * Handles what devices and the owner publish, and collects the messages to send in outbox_, which
 * the caller empties with take_outbox() after each call. sessions_ ties a broker client to its
 * device id and the inboxes it has subscribed to; without an entry there a device counts as not
 * connected, so connected() must come before subscribed(). Twin requests are answered within the
 * same call. A method call spans several: call_method() stores it in calls_ under a new request
 * id, and method_answer() or tick() later answers the owner and removes it. Cloud-to-device
 * messages go out at once or wait in c2d_ until the device subscribes.
 */
#include "services.h"

#include <algorithm>
#include <ctime>
#include <random>

#include <course_device_id.h>

#include "hub_log.h"
#include "hubcodec/percent.h"
#include "hubcodec/property_list.h"

namespace hubsim {

namespace {

// The first three prefixes of topics sent to devices (responses, desired patches, method calls)
// are used twice: with '#' added as the filters inbox_of() accepts, and as the start of the topics
// sent. Sharing the constant keeps filter and topic in step.
const std::string twin_responses = "$iothub/twin/res/";
const std::string desired_patches = "$iothub/twin/PATCH/properties/desired/";
const std::string method_calls = "$iothub/methods/POST/";
const std::string method_answers = "$iothub/methods/res/";
const std::string twin_get = "$iothub/twin/GET/";
const std::string reported_patches = "$iothub/twin/PATCH/properties/reported/";

// The cloud hub's largest device-to-cloud message, requests included.
constexpr std::size_t max_request_size = 256 * 1024;
// MQTT's longest topic.
constexpr std::size_t max_topic_size = 65535;

std::string inbox_prefix(const std::string& device_id) { return "devices/" + device_id + "/messages/devicebound/"; }

// Wall-clock seconds, for the expiry times of cloud-to-device messages. Method deadlines use the
// steady clock instead, so setting the system time does not move them.
std::int64_t now_s() { return static_cast<std::int64_t>(std::time(nullptr)); }

// "$iothub/twin/GET/?$rid=1" is the request "$iothub/twin/GET/" with its query.
bool is_request(const std::string& topic, const std::string& path) {
  // The character after the path must be '?', so "$iothub/twin/GET/x" is not a request. Equality
  // is tested first, which leaves the index inside the topic.
  return topic == path || (topic.starts_with(path) && topic[path.size()] == '?');
}

// A message id of the form the service gives (a random UUID).
std::string new_message_id() {
  static std::mt19937_64 random{std::random_device{}()};
  const std::uint64_t high = random(), low = random();
  char text[40];
  // The fixed 4 is the UUID version and 0x8000 with the 0x3FFF mask sets the variant bits. With
  // high 0x1122334455667788 and low 0x99AABBCCDDEEFF00 the text is
  // 11223344-5566-4788-99aa-bbccddeeff00: 36 characters and the terminator, within the 40 bytes.
  std::snprintf(text, sizeof text, "%08x-%04x-4%03x-%04x-%012llx", static_cast<unsigned>(high >> 32),
                static_cast<unsigned>((high >> 16) & 0xFFFF), static_cast<unsigned>(high & 0xFFF),
                static_cast<unsigned>(0x8000 | ((low >> 48) & 0x3FFF)),
                static_cast<unsigned long long>(low & 0xFFFFFFFFFFFFULL));
  return text;
}

nlohmann::ordered_json failure(int status, const std::string& message) {
  return {{"status", status}, {"message", message}};
}

// A null payload becomes an empty string, because building a std::string from a null pointer is
// undefined.
std::string text_of(const void* payload, std::size_t size) {
  return payload != nullptr ? std::string(static_cast<const char*>(payload), size) : std::string();
}

// A request id as devices send it: short, and nothing that would change the answer's topic.
bool good_request_id(const std::string& rid) {
  if (rid.empty() || rid.size() > 64) return false;
  for (const unsigned char c : rid) {
    // The id is copied into the answer's topic after "?$rid=". '&' would begin another parameter
    // there, and '+' and '#' are wildcards that MQTT forbids in a published topic.
    if (c <= 0x20 || c >= 0x7F || c == '/' || c == '+' || c == '#' || c == '&' || c == '?') return false;
  }
  return true;
}

}  // namespace

// The comparison is exact: a wider filter such as "$iothub/#" or a narrower one below a prefix
// gives 0, as does the message filter of another device.
unsigned inbox_of(const std::string& filter, const std::string& device_id) {
  if (filter == inbox_prefix(device_id) + "#") return inbox_c2d;
  if (filter == twin_responses + "#") return inbox_twin_responses;
  if (filter == desired_patches + "#") return inbox_desired_patches;
  if (filter == method_calls + "#") return inbox_method_calls;
  return 0;
}

bool is_device_inbox_topic(const std::string& topic, const std::string& device_id) {
  return topic.starts_with(inbox_prefix(device_id)) || topic.starts_with(twin_responses) ||
         topic.starts_with(desired_patches) || topic.starts_with(method_calls);
}

std::string query_value(const std::string& topic, const std::string& name) {
  // The search runs from the end, so only what follows the last '?' is read as parameters.
  const std::size_t question = topic.rfind('?');
  if (question == std::string::npos) return "";
  const std::optional<std::string_view> value =
      hubcodec::list_value(std::string_view(topic).substr(question + 1), name);
  // The view points into the topic, so it is copied before returning. A missing parameter and one
  // with an empty value look the same to the caller.
  return value ? std::string(*value) : "";
}

// A new connection starts with no inbox bits, so nothing is sent to the device until it has
// subscribed again on this connection.
void Services::connected(const mosquitto* client, const std::string& device_id) {
  sessions_[client] = Session{device_id, 0};
}

// Method calls still waiting for this device stay in calls_. They are matched by device id and not
// by client, so a device that reconnects before the deadline can still answer; otherwise tick()
// answers 504.
void Services::disconnected(const mosquitto* client) { sessions_.erase(client); }

// The map is keyed by client, so finding a device means going through the sessions. The pointer is
// into sessions_ and must not be kept past the removal of that entry.
const Services::Session* Services::session_of(const std::string& device_id) const {
  for (const auto& [client, session] : sessions_) {
    if (session.device_id == device_id) return &session;
  }
  return nullptr;
}

void Services::send_to_device(const std::string& device_id, const std::string& topic, const std::string& payload,
                              int qos) {
  outbox_.push_back(Outgoing{device_id, topic, payload, qos});
}

// Answers can repeat bytes that came from a device or the owner, such as a method answer that is
// not JSON. dump() throws on invalid UTF-8 by default; with replace it puts U+FFFD there and the
// answer still goes out.
void Services::reply(const std::string& owner, const nlohmann::ordered_json& answer) {
  outbox_.push_back(
      Outgoing{owner, owner_reply_topic, answer.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace), 1});
}

void Services::subscribed(const mosquitto* client, unsigned inbox) {
  const auto found = sessions_.find(client);
  if (found == sessions_.end()) return;
  // Bits add up over the connection. The test below compares the whole value, so inbox must be a
  // single bit for the waiting messages to be released.
  found->second.subscribed |= inbox;
  if (inbox != inbox_c2d) return;
  const std::string id = found->second.device_id;
  std::vector<C2dMessage> alive;
  std::size_t expired = 0;
  std::string problem;
  // When this fails nothing is sent now, but the inbox bit is already set: messages the owner
  // sends from here on go straight to the device.
  if (!c2d_.take_waiting(id, now_s(), alive, expired, problem)) {
    log(LogLevel::warning, "device '%s' subscribed to its cloud-to-device messages; the waiting ones stay: %s",
        id.c_str(), problem.c_str());
    return;
  }
  if (alive.empty() && expired == 0) return;
  for (const C2dMessage& message : alive) send_to_device(id, message.topic, message.body, 1);
  log_device(id, "c2d kept sent", LogLevel::notice,
             "device '%s' subscribed to its cloud-to-device messages: %zu kept sent, %zu expired", id.c_str(),
             alive.size(), expired);
}

void Services::answer_twin(const std::string& device_id, const std::string& status, const std::string& rid,
                           const std::string& payload, const std::string& extra) {
  // Only the answer depends on the subscription, not the work: a reported patch has already been
  // saved when its 204 is dropped here.
  const Session* session = session_of(device_id);
  if (session == nullptr || (session->subscribed & inbox_twin_responses) == 0) {
    log_device(device_id, "twin answer dropped", LogLevel::notice,
               "device '%s' made a twin request without subscribing to $iothub/twin/res/#; its answer (%s) is dropped",
               device_id.c_str(), status.c_str());
    return;
  }
  // Status 204, rid 5 and extra "&$version=8" give "$iothub/twin/res/204/?$rid=5&$version=8".
  send_to_device(device_id, twin_responses + status + "/?$rid=" + rid + extra, payload, 0);
}

void Services::device_request(const std::string& device_id, const std::string& topic, const void* payload,
                              std::size_t size) {
  // Read before the try block, so that the handler below can still address a 500 to the request.
  const std::string rid = query_value(topic, "$rid");
  const bool twin = topic.starts_with("$iothub/twin/");
  try {
    if (size > max_request_size) {
      log_device(device_id, "request over 256 KB", LogLevel::notice,
                 "device '%s' sent a request of %zu bytes (over %zu) to '%s'; %s", device_id.c_str(), size,
                 max_request_size, topic.c_str(), twin && good_request_id(rid) ? "413" : "dropped");
      // Only twin requests have an answer topic. A method answer this large is dropped without
      // touching calls_, so its caller gets 504 from tick() once the deadline has passed.
      if (twin && good_request_id(rid)) answer_twin(device_id, "413", rid, "");
      return;
    }
    const std::string body = text_of(payload, size);
    if (topic.starts_with(method_answers)) {
      method_answer(device_id, topic, body);
    } else if (twin) {
      twin_request(device_id, topic, body);
    } else {
      log_device(device_id, "unserved topic", LogLevel::notice,
                 "device '%s' published to '%s', which the hub does not serve; dropped", device_id.c_str(),
                 topic.c_str());
    }
  } catch (const std::exception& error) {
    log(LogLevel::error, "device '%s': request on '%s' failed: %s", device_id.c_str(), topic.c_str(), error.what());
    if (twin && good_request_id(rid)) answer_twin(device_id, "500", rid, "");
  }
}

void Services::twin_request(const std::string& device_id, const std::string& topic, const std::string& body) {
  const std::string rid = query_value(topic, "$rid");
  // This comes before the path is looked at, because every answer below needs the id in its topic;
  // without a usable one the device hears nothing.
  if (!good_request_id(rid)) {
    log_device(device_id, "twin request without $rid", LogLevel::notice,
               "device '%s' made a twin request with no usable $rid ('%s'); dropped", device_id.c_str(),
               topic.c_str());
  } else if (is_request(topic, twin_get)) {
    const Twin* twin = readable_twin(device_id, rid);
    // readable_twin() has already sent the 500, so answering here would answer twice.
    if (twin == nullptr) return;
    answer_twin(device_id, "200", rid,
                twin_document(*twin).dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
  } else if (is_request(topic, reported_patches)) {
    reported_patch(device_id, rid, body);
  } else {
    log_device(device_id, "unserved twin request", LogLevel::notice,
               "device '%s' made a twin request the hub does not serve ('%s'); 400", device_id.c_str(), topic.c_str());
    answer_twin(device_id, "400", rid, "");
  }
}

const Twin* Services::readable_twin(const std::string& device_id, const std::string& rid) {
  std::string problem;
  const Twin* twin = twins_.of(device_id, problem);
  if (twin == nullptr) {
    log(LogLevel::error, "cannot read the twin of device '%s': %s; 500", device_id.c_str(), problem.c_str());
    answer_twin(device_id, "500", rid, "");
  }
  return twin;
}

void Services::reported_patch(const std::string& device_id, const std::string& rid, const std::string& body) {
  const JsonInput patch = parse_json(body, patch_rules);
  if (!patch.value) {
    log_device(device_id, "malformed reported patch", LogLevel::notice,
               "device '%s' sent a malformed reported patch (%s); %d", device_id.c_str(), patch.problem.c_str(),
               patch.status);
    answer_twin(device_id, std::to_string(patch.status), rid, "");
    return;
  }
  const Twin* twin = readable_twin(device_id, rid);
  if (twin == nullptr) return;
  // apply_patch() reads the stored twin and returns the changed one in result.next. A refused
  // patch therefore leaves the stored twin as it was.
  const PatchResult result = apply_patch(*twin, Section::reported, *patch.value);
  if (result.status != 0) {
    log_device(device_id, "refused reported patch", LogLevel::notice, "device '%s': reported patch refused (%s); %d",
               device_id.c_str(), result.problem.c_str(), result.status);
    answer_twin(device_id, std::to_string(result.status), rid, "");
    return;
  }
  std::string problem;
  // Saving comes before the 204, so the device is told of a new version only once the store has
  // accepted it.
  if (!twins_.replace(device_id, result.next, problem)) {
    log(LogLevel::error, "cannot save the twin of device '%s': %s; 500", device_id.c_str(), problem.c_str());
    answer_twin(device_id, "500", rid, "");
    return;
  }
  answer_twin(device_id, "204", rid, "", "&$version=" + std::to_string(result.next.reported_version));
}

// For "$iothub/methods/res/200/?$rid=7" the prefix is 20 characters and the next '/' is at 23, so
// the status is the three characters "200". Without that '/', substr() takes the rest of the topic
// and the digits test below refuses a text that still holds the query.
void Services::method_answer(const std::string& device_id, const std::string& topic, const std::string& body) {
  // $iothub/methods/res/{status}/?$rid={rid}
  const std::string status =
      topic.substr(method_answers.size(), topic.find('/', method_answers.size()) - method_answers.size());
  const std::string rid = query_value(topic, "$rid");
  const auto call = calls_.find(rid);
  // The device must be the one that was called. An answer from another device, even with a right
  // request id, leaves the call waiting.
  if (call == calls_.end() || call->second.device_id != device_id) {
    log_device(device_id, "answer not waited for", LogLevel::notice,
               "device '%s' answered a method call that is not waiting ('%s'); dropped", device_id.c_str(),
               topic.c_str());
    return;
  }
  // Nine digits at most means 999999999 at most, which fits an int, so std::stoi() below cannot
  // throw.
  const bool numeric =
      !status.empty() && status.size() < 10 && status.find_first_not_of("0123456789") == std::string::npos;
  // A payload that is not JSON reaches the caller as a text; one over the limits does not.
  JsonInput answer;
  if (!body.empty()) answer = parse_json(body, method_payload_rules);
  // An empty body is a valid answer and is not parsed, since empty text is not JSON. A body that
  // fails for another reason than not being JSON, such as too much nesting, counts as malformed.
  const bool within = body.empty() || answer.value || answer.not_json;
  if (!numeric || !within) {
    log_device(device_id, "malformed method answer", LogLevel::notice,
               "device '%s' answered method '%s' with %s; the caller gets 400", device_id.c_str(),
               call->second.method.c_str(), numeric ? ("a payload " + answer.problem).c_str() : "a status that is not a number");
    reply(call->second.caller, failure(400, "the device's answer is malformed"));
  } else {
    // The caller gets null for an empty body, the parsed value for JSON, and a JSON string for
    // other text: the body "done" without quotes arrives as the string "done".
    nlohmann::ordered_json payload = nullptr;
    if (answer.value) payload = std::move(*answer.value);
    else if (!body.empty()) payload = body;
    reply(call->second.caller, {{"status", std::stoi(status)}, {"payload", std::move(payload)}});
  }
  // Removed last, because reply() above reads the caller from this entry. A malformed answer ends
  // the call too, so a second answer with the same id finds nothing waiting.
  calls_.erase(call);
}

void Services::tick() {
  const auto now = std::chrono::steady_clock::now();
  for (auto call = calls_.begin(); call != calls_.end();) {
    // A deadline equal to now is already late. How promptly a 504 goes out depends on how often
    // tick() is called.
    if (call->second.deadline > now) {
      ++call;
      continue;
    }
    log(LogLevel::notice, "device '%s' did not answer method '%s' in time; 504", call->second.device_id.c_str(),
        call->second.method.c_str());
    reply(call->second.caller, failure(504, "the device did not answer in time"));
    // erase() returns the next entry; incrementing the erased iterator would be undefined.
    call = calls_.erase(call);
  }
}

std::vector<std::string> Services::devices_not_admitted(const Registry& registry) const {
  std::vector<std::string> ids;
  for (const auto& [client, session] : sessions_) {
    const std::optional<Device> device = find_device(registry, session.device_id);
    // A device missing from the registry and one that is disabled count alike. The ids are copies,
    // so the list stays good when a client's disconnection changes sessions_.
    if (!device || !device->enabled) ids.push_back(session.device_id);
  }
  return ids;
}

void Services::owner_request(Registry& registry, const std::string& owner, const void* payload, std::size_t size) {
  // Whatever the handlers throw becomes a 500 to the owner, who would otherwise wait for an answer
  // that never comes.
  try {
    owner_request_checked(registry, owner, text_of(payload, size));
  } catch (const std::exception& error) {
    log(LogLevel::error, "the owner's request failed: %s; 500", error.what());
    reply(owner, failure(500, std::string("the hub failed: ") + error.what()));
  }
}

void Services::owner_request_checked(Registry& registry, const std::string& owner, const std::string& text) {
  const JsonInput parsed = parse_json(text, owner_request_rules);
  if (!parsed.value) {
    reply(owner, failure(parsed.status, "malformed request: " + parsed.problem));
    return;
  }
  const nlohmann::ordered_json& request = *parsed.value;
  // The order matters: operator[] on a const JSON object must not be used with an absent key, so
  // each contains() stands before the access it guards.
  if (!request.is_object() || !request.contains("op") || !request["op"].is_string() || !request.contains("deviceId") ||
      !request["deviceId"].is_string()) {
    reply(owner, failure(400, "malformed request"));
    return;
  }
  const std::string op = request["op"];
  const std::string id = request["deviceId"];
  if (!course::is_device_id(id)) {
    reply(owner, failure(400, "'" + id + "' is not a valid device id"));
    return;
  }
  refresh(registry);
  // Only registration is required. A disabled device passes, and the owner can still read its twin
  // or have messages kept for it.
  if (!find_device(registry, id)) {
    reply(owner, failure(404, "device '" + id + "' is not registered"));
    return;
  }
  bool answered_later = false;
  nlohmann::ordered_json answer;
  if (op == "c2d") answer = send_c2d(id, request);
  else if (op == "method") answer = call_method(owner, id, request, answered_later);
  else if (op == "desired") answer = update_desired(id, request);
  else if (op == "twin") answer = twin_of(id);
  else answer = failure(400, "unknown request '" + op + "'");
  // call_method() sets the flag only once the call is on its way. Its refusals leave it false and
  // are answered here like any other.
  if (!answered_later) reply(owner, answer);
}

nlohmann::ordered_json Services::send_c2d(const std::string& id, const nlohmann::ordered_json& request) {
  if (!request.contains("body") || !request["body"].is_string()) return failure(400, "no message body");
  const std::string body = request["body"];
  std::string properties;
  if (request.contains("properties")) {
    if (!request["properties"].is_array()) return failure(400, "malformed properties: not a list of pairs");
    for (const auto& pair : request["properties"]) {
      if (!pair.is_array() || pair.size() != 2 || !pair[0].is_string() || !pair[1].is_string())
        return failure(400, "malformed properties");
      // The pair level and high adds "level=high&", 11 bytes. Names and values are encoded so that
      // a '/', '&' or '=' in them cannot be taken for part of the topic or the list.
      properties += hubcodec::percent_encode(pair[0].get<std::string>()) + "=" + hubcodec::percent_encode(pair[1].get<std::string>()) + "&";
    }
  }
  // The encoded length counts, separators included, but not the id and address added further down.
  // With those 11 bytes a body of 65525 bytes just fits into 65536.
  if (body.size() + properties.size() > max_c2d_size)
    return failure(413, "the message is over 64 KB (body and properties)");
  const std::int64_t now = now_s();
  // Sent messages count as well as waiting ones, so a connected device can reach the limit too.
  // With a limit of 50, the 51st message within the hour is refused.
  if (c2d_.outstanding(id, now) >= c2d_.limit()) {
    return failure(403, "device '" + id + "' already has " + std::to_string(c2d_.limit()) +
                            " cloud-to-device messages sent or waiting within their hour");
  }
  const std::string message_id = new_message_id();
  // %24 is the encoded '$', written out because these two names skip percent_encode(). The list
  // before them is empty or ends in '&', so they can be appended directly.
  properties += "%24.mid=" + message_id + "&%24.to=" + hubcodec::percent_encode("/devices/" + id + "/messages/deviceBound");
  const std::string topic = inbox_prefix(id) + properties;
  // The properties travel in the topic, which MQTT bounds.
  if (topic.size() > max_topic_size) return failure(413, "the properties are too long for a topic");
  const Session* session = session_of(id);
  if (session != nullptr && (session->subscribed & inbox_c2d) != 0) {
    // Recorded with its expiry although it does not wait, so that outstanding() counts it for the
    // limit.
    c2d_.sent(id, now + c2d_lifetime_s);
    send_to_device(id, topic, body, 1);
    log(LogLevel::notice, "cloud-to-device message %s sent to device '%s'", message_id.c_str(), id.c_str());
    return {{"status", 200}, {"result", "sent"}, {"messageId", message_id}};
  }
  std::string problem;
  if (!c2d_.keep(id, C2dMessage{message_id, topic, body, now + c2d_lifetime_s}, now, problem)) {
    log(LogLevel::error, "cannot keep a cloud-to-device message for device '%s': %s; 500", id.c_str(), problem.c_str());
    return failure(500, "cannot keep the message: " + problem);
  }
  const std::string why =
      session == nullptr ? "device is not connected" : "device has not subscribed to " + inbox_prefix(id) + "#";
  log(LogLevel::notice, "cloud-to-device message %s kept for device '%s' (%s)", message_id.c_str(), id.c_str(),
      why.c_str());
  // "waiting" is the count the limit is checked against, taken again after keeping this message;
  // it includes messages already sent within their hour.
  return {{"status", 200},
          {"result", "queued"},
          {"reason", why},
          {"messageId", message_id},
          {"waiting", c2d_.outstanding(id, now)}};
}

nlohmann::ordered_json Services::call_method(const std::string& owner, const std::string& id,
                                             const nlohmann::ordered_json& request, bool& answered_later) {
  if (!request.contains("method") || !request["method"].is_string()) return failure(400, "no method name");
  const std::string method = request["method"];
  // The name becomes a topic level: nothing that changes the topic, and no control character (MQTT
  // forbids U+0000 in a topic).
  const bool control = std::any_of(method.begin(), method.end(),
                                    [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7F; });
  if (method.empty() || method.size() > 256 || control || method.find_first_of("/+#?") != std::string::npos)
    return failure(400, "'" + method + "' is not a method name");
  // A request without a payload sends the text "null" to the device.
  const nlohmann::ordered_json payload = request.value("payload", nlohmann::ordered_json());
  // The parser allowed the whole request one level more than a payload may have, for the object
  // around it. The payload's own depth is therefore checked again here.
  const std::string problem = json_value_problem(payload, method_payload_rules);
  if (!problem.empty()) return failure(400, "the payload is " + problem);
  // The limit applies to this compact text, which is what the device receives, and not to the
  // owner's spacing.
  const std::string text = payload.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  if (text.size() > max_method_payload) return failure(413, "the payload is over 128 KB");
  int timeout = 30;
  if (request.contains("timeout")) {
    const nlohmann::ordered_json& given = request["timeout"];
    if (!given.is_number_integer()) return failure(400, "the timeout must be a whole number of seconds");
    // Compared as 64 bits before narrowing to int. An unsigned value beyond the signed range turns
    // negative here and is refused by the lower bound.
    const std::int64_t seconds = given.get<std::int64_t>();
    if (seconds < min_method_timeout_s || seconds > max_method_timeout_s)
      return failure(400, "the timeout must be 1 to 300 seconds");
    timeout = static_cast<int>(seconds);
  }
  const Session* session = session_of(id);
  if (session == nullptr) return failure(404, "device '" + id + "' is not connected");
  if ((session->subscribed & inbox_method_calls) == 0)
    return failure(404, "device '" + id + "' has not subscribed to " + method_calls + "#");
  // The counter gives each call an id of its own, so several calls to one device can wait side by
  // side without replacing each other in calls_.
  const std::string rid = std::to_string(++counter_);
  calls_[rid] = PendingCall{id, owner, method, std::chrono::steady_clock::now() + std::chrono::seconds(timeout)};
  send_to_device(id, method_calls + method + "/?$rid=" + rid, text, 0);
  // From here the owner is answered by method_answer() or tick(), and the empty value returned
  // below is ignored.
  answered_later = true;
  return {};
}

nlohmann::ordered_json Services::update_desired(const std::string& id, const nlohmann::ordered_json& request) {
  if (!request.contains("patch")) return failure(400, "no patch");
  std::string problem;
  const Twin* twin = twins_.of(id, problem);
  if (twin == nullptr) return failure(500, "cannot read the twin of device '" + id + "': " + problem);
  const PatchResult result = apply_patch(*twin, Section::desired, request["patch"]);
  if (result.status != 0) return failure(result.status, result.problem);
  // The device is notified only after the save, so it never receives a version that the store
  // refused.
  if (!twins_.replace(id, result.next, problem)) {
    log(LogLevel::error, "cannot save the twin of device '%s': %s; 500", id.c_str(), problem.c_str());
    return failure(500, "cannot save the twin of device '" + id + "': " + problem);
  }
  // The device gets the patch as the owner gave it, with the new version added, and not the whole
  // desired section.
  nlohmann::ordered_json sent = request["patch"];
  sent["$version"] = result.next.desired_version;
  const Session* session = session_of(id);
  // True means the patch was put in the outbox, not that the device received it. Otherwise the
  // change stays in the twin, where the device finds it with its next GET.
  const bool delivered = session != nullptr && (session->subscribed & inbox_desired_patches) != 0;
  if (delivered)
    send_to_device(id, desired_patches + "?$version=" + std::to_string(result.next.desired_version),
                   sent.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace), 0);
  return {{"status", 200}, {"version", result.next.desired_version}, {"delivered", delivered}};
}

nlohmann::ordered_json Services::twin_of(const std::string& id) {
  std::string problem;
  const Twin* twin = twins_.of(id, problem);
  if (twin == nullptr) return failure(500, "cannot read the twin of device '" + id + "': " + problem);
  return {{"status", 200}, {"twin", {{"deviceId", id}, {"properties", twin_document(*twin)}}}};
}

}  // namespace hubsim
