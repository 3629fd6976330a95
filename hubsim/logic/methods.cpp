/*
 * Carries an owner's method call to a device and the result back. call() checks the request,
 * stores it under a new request id and returns the message for the device. That id comes back in
 * the topic of the device's answer, where answer() uses it to find the caller. expire() ends the
 * calls that were not answered by their deadline. A stored call leaves the map through answer() or
 * expire(), whichever comes first, so its caller gets one later reply.
 */
#include "methods.h"

#include <algorithm>

#include "hub_log.h"
#include "topics.h"

namespace hubsim {

namespace {


}  // namespace

OwnerAnswer Methods::call(const std::string& owner, const std::string& request_id, const std::string& id,
                          const nlohmann::ordered_json& request, bool connected, bool calls_subscribed,
                          Clock::time_point now) {
  // contains() is false for a value that is no object, so such a request ends here and the lookups
  // below can rely on an object.
  if (!request.contains("method") || !request["method"].is_string()) return {failure(400, "no method name")};
  const std::string method = request["method"];
  // The name becomes a topic level: nothing that changes the topic, and no control character (MQTT
  // forbids U+0000 in a topic).
  const bool control = std::any_of(method.begin(), method.end(),
                                   [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7F; });
  if (method.empty() || method.size() > 256 || control || method.find_first_of("/+#?") != std::string::npos)
    return {failure(400, "'" + method + "' is not a method name")};
  // A call without a payload is sent as the JSON text "null".
  const nlohmann::ordered_json payload = request.value("payload", nlohmann::ordered_json());
  const std::string problem = json_value_problem(payload, method_payload_rules);
  if (!problem.empty()) return {failure(400, "the payload is " + problem)};
  const std::string text = json_text(payload);
  if (text.size() > max_method_payload) return {failure(413, "the payload is over 128 KB")};
  int timeout = default_method_timeout_s;
  if (request.contains("timeout")) {
    const nlohmann::ordered_json& given = request["timeout"];
    // Tested apart from the range so that the message fits: 2.5 or "30" is not a whole number,
    // while 0 or 301 is out of range.
    if (!given.is_number_integer()) return {failure(400, "the timeout must be a whole number of seconds")};
    const WholeNumber seconds = whole_number(given, min_method_timeout_s, max_method_timeout_s);
    if (!seconds.value) return {failure(400, "the timeout must be 1 to 300 seconds")};
    timeout = static_cast<int>(*seconds.value);
  }
  // Tested after the request itself, so a malformed request gets 400 even when the device is away.
  if (!connected) return {failure(404, "device '" + id + "' is not connected")};
  if (!calls_subscribed) return {failure(404, "device '" + id + "' has not subscribed to " + method_calls + "#")};
  // Incremented first, so the first call has id "1". Calls refused above use up no id and leave
  // nothing in the map.
  const std::string rid = std::to_string(++counter_);
  calls_[rid] = Waiting{id, owner, request_id, method, now + std::chrono::seconds(timeout)};
  OwnerAnswer sent;
  sent.answered_later = true;
  sent.to_device.push_back(Outgoing{id, method_calls + method + "/?$rid=" + rid, text, 0});
  return sent;
}

Outbox Methods::answer(const std::string& device_id, const std::string& topic, const std::string& body) {
  const std::string status = method_answer_status(topic);
  const std::string rid = query_value(topic, "$rid");
  const auto call = calls_.find(rid);
  // An id that waits for another device is treated as unknown, and that other call goes on
  // waiting.
  if (call == calls_.end() || call->second.device_id != device_id) {
    log_device(device_id, "answer not waited for", LogLevel::notice,
               "device '%s' answered a method call that is not waiting ('%s'); dropped", device_id.c_str(),
               topic.c_str());
    return {};
  }
  // At most 9 digits, so the largest status, 999999999, still fits the int that std::stoi returns
  // below.
  const bool numeric =
      !status.empty() && status.size() < 10 && status.find_first_not_of("0123456789") == std::string::npos;
  // A payload that is not JSON reaches the caller as a text; one over the limits does not.
  JsonInput answer;
  if (!body.empty()) answer = parse_json(body, method_payload_rules);
  // False only for a body that is over the size or depth limit.
  const bool within = body.empty() || answer.value || answer.not_json;
  Outbox out;
  if (!numeric || !within) {
    log_device(device_id, "malformed method answer", LogLevel::notice,
               "device '%s' answered method '%s' with %s; the caller gets 400", device_id.c_str(),
               call->second.method.c_str(),
               numeric ? ("a payload " + answer.problem).c_str() : "a status that is not a number");
    out.push_back(owner_reply(call->second.caller, failure(400, "the device's answer is malformed"),
                              call->second.caller_request_id));
  } else {
    // Stays null when the device sent an empty body.
    nlohmann::ordered_json payload = nullptr;
    if (answer.value) payload = std::move(*answer.value);
    else if (!body.empty()) payload = body;
    out.push_back(owner_reply(call->second.caller, {{"status", std::stoi(status)}, {"payload", std::move(payload)}},
                              call->second.caller_request_id));
  }
  // Done last because the replies above read the caller from this entry. A malformed answer ends
  // the call too, so a second answer finds nothing waiting.
  calls_.erase(call);
  return out;
}

// Walks the whole map, since it is ordered by the id's text and not by deadline. A deadline equal
// to now counts as passed, and an answer arriving later is dropped by answer().
Outbox Methods::expire(Clock::time_point now) {
  Outbox out;
  for (auto call = calls_.begin(); call != calls_.end();) {
    if (call->second.deadline > now) {
      ++call;
      continue;
    }
    log(LogLevel::notice, "device '%s' did not answer method '%s' in time; 504", call->second.device_id.c_str(),
        call->second.method.c_str());
    out.push_back(owner_reply(call->second.caller, failure(504, "the device did not answer in time"),
                              call->second.caller_request_id));
    call = calls_.erase(call);
  }
  return out;
}

}  // namespace hubsim
