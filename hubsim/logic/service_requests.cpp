/*
 * Builds the JSON requests that go to the hub, or a refusal in their place. Each builder returns a
 * ServiceRequest: a refused one carries only its error and an empty request, so the caller must
 * look at the error before publishing. Payloads, patches and time-outs are checked first, and the
 * request is put together only when they pass.
 */
#include "service_requests.h"

#include "json_input.h"
#include "methods.h"

namespace hubsim {

namespace {

using json = nlohmann::ordered_json;

ServiceRequest of_device(const std::string& op, const std::string& id) {
  ServiceRequest made;
  made.request = {{"op", op}, {"deviceId", id}};
  return made;
}

ServiceRequest refused(std::string error) {
  ServiceRequest made;
  made.error = std::move(error);
  return made;
}

}  // namespace

std::string read_property(const std::string& text, std::pair<std::string, std::string>& property) {
  const std::size_t equals = text.find('=');
  // Split at the first '=': "a=b=c" gives "a" and "b=c", and "a=" gives an empty value. A refused
  // text leaves the property untouched.
  if (equals == std::string::npos || equals == 0) return "'" + text + "' is not NAME=VALUE";
  property = {text.substr(0, equals), text.substr(equals + 1)};
  return "";
}

ServiceRequest c2d_request(const std::string& id, const std::string& body,
                           const std::vector<std::pair<std::string, std::string>>& properties) {
  ServiceRequest made = of_device("c2d", id);
  made.request["body"] = body;
  json list = json::array();
  // Each property is a [name, value] pair in an array, not a member of an object, so order and
  // repeated names survive.
  for (const auto& [name, value] : properties) list.push_back({name, value});
  made.request["properties"] = std::move(list);
  return made;
}

ServiceRequest method_request(const std::string& id, const std::string& method, const std::string& payload_json,
                              const std::string& timeout_s) {
  // Read with the hub's own limits: a value nested without end would end this program too.
  const JsonInput parsed = parse_json(payload_json, {4 * max_method_payload, method_payload_rules.max_depth, false});
  if (!parsed.value)
    return refused("the payload is not JSON" + (parsed.not_json ? "" : " the hub takes (" + parsed.problem + ")") +
                   ": " + (payload_json.size() > 100 ? payload_json.substr(0, 100) + "..." : payload_json));
  // Measured on the compact form, so blanks between tokens do not count; that is why the text
  // itself may be up to four times as long.
  if (parsed.value->dump().size() > max_method_payload) return refused("413: the payload is over 128 KB");
  // At most six digits, so that stoi cannot overflow. Text such as "", "-5" or "12s" becomes 0,
  // which the range check below refuses.
  const bool digits = !timeout_s.empty() && timeout_s.size() <= 6 &&
                      timeout_s.find_first_not_of("0123456789") == std::string::npos;
  const int timeout = digits ? std::stoi(timeout_s) : 0;
  if (timeout < min_method_timeout_s || timeout > max_method_timeout_s)
    return refused("the timeout must be 1 to 300 seconds, not '" + timeout_s + "'");
  ServiceRequest made = of_device("method", id);
  made.request["method"] = method;
  made.request["payload"] = *parsed.value;
  made.request["timeout"] = timeout;
  // The caller waits longer than the method may take: a time-out of 30 gives 40 seconds, leaving
  // time for the hub's own answer.
  made.wait_s = timeout + 10;
  return made;
}

ServiceRequest desired_request(const std::string& id, const std::string& patch_json) {
  const JsonInput parsed = parse_json(patch_json, {1024 * 1024, max_property_depth, false});
  if (parsed.value && !parsed.value->is_object()) return refused("the patch is not a JSON object: " + patch_json);
  if (!parsed.value) {
    if (parsed.not_json) return refused("the patch is not a JSON object: " + patch_json);
    return refused("400: the patch is " + parsed.problem);
  }
  ServiceRequest made = of_device("desired", id);
  made.request["patch"] = *parsed.value;
  return made;
}

ServiceRequest twin_request(const std::string& id) { return of_device("twin", id); }

ServiceRequest enabled_request(const std::string& id, bool enabled) {
  ServiceRequest made = of_device("enabled", id);
  made.request["enabled"] = enabled;
  return made;
}

ServiceRequest remove_request(const std::string& id) { return of_device("remove", id); }

ServiceRequest status_request() {
  ServiceRequest made;
  made.request = {{"op", "status"}};
  return made;
}

}  // namespace hubsim
