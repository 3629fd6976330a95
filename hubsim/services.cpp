#include "services.h"

#include <ctime>
#include <random>

#include <mosquitto_broker.h>

#include "url.h"

namespace hubsim {

namespace {

const std::string twin_responses = "$iothub/twin/res/";
const std::string desired_patches = "$iothub/twin/PATCH/properties/desired/";
const std::string method_calls = "$iothub/methods/POST/";
const std::string method_answers = "$iothub/methods/res/";
const std::string twin_get = "$iothub/twin/GET/";
const std::string reported_patches = "$iothub/twin/PATCH/properties/reported/";

std::string inbox_prefix(const std::string& device_id) { return "devices/" + device_id + "/messages/devicebound/"; }

std::int64_t now_s() { return static_cast<std::int64_t>(std::time(nullptr)); }

// "$iothub/twin/GET/?$rid=1" is the request "$iothub/twin/GET/" with its query.
bool is_request(const std::string& topic, const std::string& path) {
  return topic == path || (topic.starts_with(path) && topic[path.size()] == '?');
}

// A message id of the form the service gives (a random UUID).
std::string new_message_id() {
  static std::mt19937_64 random{std::random_device{}()};
  const std::uint64_t high = random(), low = random();
  char text[40];
  std::snprintf(text, sizeof text, "%08x-%04x-4%03x-%04x-%012llx", static_cast<unsigned>(high >> 32),
                static_cast<unsigned>((high >> 16) & 0xFFFF), static_cast<unsigned>(high & 0xFFF),
                static_cast<unsigned>(0x8000 | ((low >> 48) & 0x3FFF)),
                static_cast<unsigned long long>(low & 0xFFFFFFFFFFFFULL));
  return text;
}

nlohmann::ordered_json failure(int status, const std::string& message) {
  return {{"status", status}, {"message", message}};
}

// A payload as JSON: the text parsed, null when empty, the text itself when it is not JSON.
nlohmann::ordered_json payload_value(const std::string& text) {
  if (text.empty()) return nullptr;
  nlohmann::ordered_json value = nlohmann::ordered_json::parse(text, nullptr, false);
  return value.is_discarded() ? nlohmann::ordered_json(text) : value;
}

}  // namespace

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
  const std::size_t question = topic.rfind('?');
  if (question == std::string::npos) return "";
  const std::string query = topic.substr(question + 1);
  for (std::size_t start = 0; start <= query.size();) {
    std::size_t end = query.find('&', start);
    if (end == std::string::npos) end = query.size();
    const std::string pair = query.substr(start, end - start);
    if (pair.starts_with(name + "=")) return pair.substr(name.size() + 1);
    start = end + 1;
  }
  return "";
}

void Services::connected(const mosquitto* client, const std::string& device_id) {
  sessions_[client] = Session{device_id, 0};
}

void Services::disconnected(const mosquitto* client) { sessions_.erase(client); }

const Services::Session* Services::session_of(const std::string& device_id) const {
  for (const auto& [client, session] : sessions_) {
    if (session.device_id == device_id) return &session;
  }
  return nullptr;
}

void Services::send_to_device(const std::string& device_id, const std::string& topic, const std::string& payload,
                              int qos) {
  mosquitto_broker_publish_copy(device_id.c_str(), topic.c_str(), static_cast<int>(payload.size()), payload.data(), qos,
                                false, nullptr);
}

void Services::reply(const std::string& owner, const nlohmann::ordered_json& answer) {
  const std::string text = answer.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  mosquitto_broker_publish_copy(owner.c_str(), owner_reply_topic, static_cast<int>(text.size()), text.data(), 1, false,
                                nullptr);
}

void Services::subscribed(const mosquitto* client, unsigned inbox) {
  const auto found = sessions_.find(client);
  if (found == sessions_.end()) return;
  found->second.subscribed |= inbox;
  if (inbox != inbox_c2d) return;
  const std::string& id = found->second.device_id;
  const auto waiting = waiting_.find(id);
  if (waiting == waiting_.end()) return;
  std::size_t delivered = 0, expired = 0;
  for (const WaitingMessage& message : waiting->second) {
    if (message.expiry <= now_s()) {
      ++expired;
      continue;
    }
    send_to_device(id, message.topic, message.body, 1);
    ++delivered;
  }
  waiting_.erase(waiting);
  mosquitto_log_printf(
      MOSQ_LOG_NOTICE,
      "hubsim: device '%s' subscribed to its cloud-to-device messages: %zu kept delivered, %zu expired", id.c_str(),
      delivered, expired);
}

void Services::answer_twin(const std::string& device_id, const std::string& status, const std::string& rid,
                           const std::string& payload, const std::string& extra) {
  const Session* session = session_of(device_id);
  if (session == nullptr || (session->subscribed & inbox_twin_responses) == 0) {
    mosquitto_log_printf(MOSQ_LOG_NOTICE,
                         "hubsim: device '%s' made a twin request without subscribing to $iothub/twin/res/#; "
                         "its answer (%s) is dropped",
                         device_id.c_str(), status.c_str());
    return;
  }
  send_to_device(device_id, twin_responses + status + "/?$rid=" + rid + extra, payload, 0);
}

void Services::device_request(const std::string& device_id, const std::string& topic, const void* payload,
                              std::size_t size) {
  const std::string body(static_cast<const char*>(payload), payload != nullptr ? size : 0);
  const std::string rid = query_value(topic, "$rid");
  if (topic.starts_with(method_answers)) {
    method_answer(device_id, topic, body);
  } else if (!topic.starts_with("$iothub/twin/")) {
    mosquitto_log_printf(MOSQ_LOG_NOTICE,
                         "hubsim: device '%s' published to '%s', which the hub does not serve; dropped",
                         device_id.c_str(), topic.c_str());
  } else if (rid.empty()) {
    mosquitto_log_printf(MOSQ_LOG_NOTICE, "hubsim: device '%s' made a twin request with no $rid ('%s'); dropped",
                         device_id.c_str(), topic.c_str());
  } else if (is_request(topic, twin_get)) {
    answer_twin(device_id, "200", rid, twin_document(twins_.of(device_id)).dump());
  } else if (is_request(topic, reported_patches)) {
    reported_patch(device_id, rid, body);
  } else {
    mosquitto_log_printf(MOSQ_LOG_NOTICE, "hubsim: device '%s' made a twin request the hub does not serve ('%s'); 400",
                         device_id.c_str(), topic.c_str());
    answer_twin(device_id, "400", rid, "");
  }
}

void Services::reported_patch(const std::string& device_id, const std::string& rid, const std::string& body) {
  const nlohmann::ordered_json patch = nlohmann::ordered_json::parse(body, nullptr, false);
  std::string problem = patch.is_discarded() ? "the patch is not JSON" : patch_problem(patch);
  Twin& twin = twins_.of(device_id);
  nlohmann::ordered_json merged = twin.reported;
  if (problem.empty()) {
    merge_patch(merged, patch);
    if (merged.dump().size() > max_twin_section_size) {
      mosquitto_log_printf(MOSQ_LOG_NOTICE, "hubsim: device '%s': reported properties would exceed 32 KB; 413",
                           device_id.c_str());
      answer_twin(device_id, "413", rid, "");
      return;
    }
  }
  if (!problem.empty()) {
    mosquitto_log_printf(MOSQ_LOG_NOTICE, "hubsim: device '%s' sent a malformed reported patch (%s); 400",
                         device_id.c_str(), problem.c_str());
    answer_twin(device_id, "400", rid, "");
    return;
  }
  twin.reported = merged;
  ++twin.reported_version;
  if (!twins_.save(device_id))
    mosquitto_log_printf(MOSQ_LOG_WARNING, "hubsim: cannot write the twin of device '%s'", device_id.c_str());
  answer_twin(device_id, "204", rid, "", "&$version=" + std::to_string(twin.reported_version));
}

void Services::method_answer(const std::string& device_id, const std::string& topic, const std::string& body) {
  // $iothub/methods/res/{status}/?$rid={rid}
  const std::string status =
      topic.substr(method_answers.size(), topic.find('/', method_answers.size()) - method_answers.size());
  const std::string rid = query_value(topic, "$rid");
  const auto call = calls_.find(rid);
  if (call == calls_.end() || call->second.device_id != device_id) {
    mosquitto_log_printf(MOSQ_LOG_NOTICE,
                         "hubsim: device '%s' answered a method call that is not waiting ('%s'); dropped",
                         device_id.c_str(), topic.c_str());
    return;
  }
  const bool numeric =
      !status.empty() && status.size() < 10 && status.find_first_not_of("0123456789") == std::string::npos;
  if (!numeric || body.size() > max_method_payload) {
    mosquitto_log_printf(MOSQ_LOG_NOTICE, "hubsim: device '%s' answered method '%s' with %s; the caller gets 400",
                         device_id.c_str(), call->second.method.c_str(),
                         numeric ? "a payload over 128 KB" : "a status that is not a number");
    reply(call->second.caller, failure(400, "the device's answer is malformed"));
  } else {
    reply(call->second.caller, {{"status", std::stoi(status)}, {"payload", payload_value(body)}});
  }
  calls_.erase(call);
}

void Services::tick() {
  const auto now = std::chrono::steady_clock::now();
  for (auto call = calls_.begin(); call != calls_.end();) {
    if (call->second.deadline > now) {
      ++call;
      continue;
    }
    mosquitto_log_printf(MOSQ_LOG_NOTICE, "hubsim: device '%s' did not answer method '%s' in time; 504",
                         call->second.device_id.c_str(), call->second.method.c_str());
    reply(call->second.caller, failure(504, "the device did not answer in time"));
    call = calls_.erase(call);
  }
}

std::vector<std::string> Services::devices_not_admitted(const Registry& registry) const {
  std::vector<std::string> ids;
  for (const auto& [client, session] : sessions_) {
    const std::optional<Device> device = find_device(registry, session.device_id);
    if (!device || !device->enabled) ids.push_back(session.device_id);
  }
  return ids;
}

void Services::owner_request(Registry& registry, const std::string& owner, const void* payload, std::size_t size) {
  const std::string text(static_cast<const char*>(payload), payload != nullptr ? size : 0);
  const nlohmann::ordered_json request = nlohmann::ordered_json::parse(text, nullptr, false);
  if (!request.is_object() || !request.contains("op") || !request["op"].is_string() || !request.contains("deviceId") ||
      !request["deviceId"].is_string()) {
    reply(owner, failure(400, "malformed request"));
    return;
  }
  const std::string op = request["op"];
  const std::string id = request["deviceId"];
  refresh(registry);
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
  if (!answered_later) reply(owner, answer);
}

nlohmann::ordered_json Services::send_c2d(const std::string& id, const nlohmann::ordered_json& request) {
  if (!request.contains("body") || !request["body"].is_string()) return failure(400, "no message body");
  const std::string body = request["body"];
  std::string properties;
  if (request.contains("properties") && request["properties"].is_array()) {
    for (const auto& pair : request["properties"]) {
      if (!pair.is_array() || pair.size() != 2 || !pair[0].is_string() || !pair[1].is_string())
        return failure(400, "malformed properties");
      properties += url_encode(pair[0].get<std::string>()) + "=" + url_encode(pair[1].get<std::string>()) + "&";
    }
  }
  if (body.size() + properties.size() > max_c2d_size)
    return failure(413, "the message is over 64 KB (body and properties)");
  auto& waiting = waiting_[id];
  std::erase_if(waiting, [](const WaitingMessage& message) { return message.expiry <= now_s(); });
  const std::string message_id = new_message_id();
  properties += "%24.mid=" + message_id + "&%24.to=" + url_encode("/devices/" + id + "/messages/deviceBound");
  const std::string topic = inbox_prefix(id) + properties;
  const Session* session = session_of(id);
  if (session != nullptr && (session->subscribed & inbox_c2d) != 0) {
    if (waiting.empty()) waiting_.erase(id);
    send_to_device(id, topic, body, 1);
    mosquitto_log_printf(MOSQ_LOG_NOTICE, "hubsim: cloud-to-device message %s delivered to device '%s'",
                         message_id.c_str(), id.c_str());
    return {{"status", 200}, {"result", "delivered"}, {"messageId", message_id}};
  }
  if (waiting.size() >= max_c2d_queue) {
    return failure(403, "device '" + id + "' already has 50 cloud-to-device messages waiting");
  }
  waiting.push_back(WaitingMessage{topic, body, now_s() + c2d_lifetime_s});
  const std::string why =
      session == nullptr ? "device is not connected" : "device has not subscribed to " + inbox_prefix(id) + "#";
  mosquitto_log_printf(MOSQ_LOG_NOTICE, "hubsim: cloud-to-device message %s kept for device '%s' (%s)",
                       message_id.c_str(), id.c_str(), why.c_str());
  return {
      {"status", 200}, {"result", "queued"}, {"reason", why}, {"messageId", message_id}, {"waiting", waiting.size()}};
}

nlohmann::ordered_json Services::call_method(const std::string& owner, const std::string& id,
                                             const nlohmann::ordered_json& request, bool& answered_later) {
  if (!request.contains("method") || !request["method"].is_string()) return failure(400, "no method name");
  const std::string method = request["method"];
  if (method.empty() || method.find_first_of("/+#?") != std::string::npos)
    return failure(400, "'" + method + "' is not a method name");
  const nlohmann::ordered_json payload = request.value("payload", nlohmann::ordered_json());
  const std::string text = payload.dump();
  if (text.size() > max_method_payload) return failure(413, "the payload is over 128 KB");
  const int timeout = request.value("timeout", 30);
  if (timeout < min_method_timeout_s || timeout > max_method_timeout_s)
    return failure(400, "the timeout must be 1 to 300 seconds");
  const Session* session = session_of(id);
  if (session == nullptr) return failure(404, "device '" + id + "' is not connected");
  if ((session->subscribed & inbox_method_calls) == 0)
    return failure(404, "device '" + id + "' has not subscribed to " + method_calls + "#");
  const std::string rid = std::to_string(++counter_);
  calls_[rid] = PendingCall{id, owner, method, std::chrono::steady_clock::now() + std::chrono::seconds(timeout)};
  send_to_device(id, method_calls + method + "/?$rid=" + rid, text, 0);
  answered_later = true;
  return {};
}

nlohmann::ordered_json Services::update_desired(const std::string& id, const nlohmann::ordered_json& request) {
  if (!request.contains("patch")) return failure(400, "no patch");
  const nlohmann::ordered_json& patch = request["patch"];
  const std::string problem = patch_problem(patch);
  if (!problem.empty()) return failure(400, problem);
  Twin& twin = twins_.of(id);
  nlohmann::ordered_json merged = twin.desired;
  merge_patch(merged, patch);
  if (merged.dump().size() > max_twin_section_size) return failure(413, "desired properties would exceed 32 KB");
  twin.desired = merged;
  ++twin.desired_version;
  if (!twins_.save(id)) return failure(500, "cannot write the twin of device '" + id + "'");
  nlohmann::ordered_json sent = patch;
  sent["$version"] = twin.desired_version;
  const Session* session = session_of(id);
  const bool delivered = session != nullptr && (session->subscribed & inbox_desired_patches) != 0;
  if (delivered)
    send_to_device(id, desired_patches + "?$version=" + std::to_string(twin.desired_version), sent.dump(), 0);
  return {{"status", 200}, {"version", twin.desired_version}, {"delivered", delivered}};
}

nlohmann::ordered_json Services::twin_of(const std::string& id) {
  const nlohmann::ordered_json document = twin_document(twins_.of(id));
  return {{"status", 200}, {"twin", {{"deviceId", id}, {"properties", document}}}};
}

}  // namespace hubsim
