/*
 * Turns the text of an owner's request into its parts, or into a ready refusal. The reading goes
 * step by step: JSON, request id, op, device id. The first step that fails sets the refusal and
 * returns, leaving the parts read before it in place. A caller therefore looks at the refusal
 * before it uses the rest.
 */
#include "owner.h"

#include <course_device_id.h>

#include "outgoing.h"

namespace hubsim {

OwnerRequest read_owner_request(const std::string& text) {
  OwnerRequest request;
  JsonInput parsed = parse_json(text, owner_request_rules);
  if (!parsed.value) {
    request.refusal = failure(parsed.status, "malformed request: " + parsed.problem);
    return request;
  }
  request.fields = std::move(*parsed.value);
  const nlohmann::ordered_json& fields = request.fields;
  // The request's id first: every answer to an object that has a good one carries it.
  if (fields.is_object() && fields.contains("requestId")) {
    // The type is tested first because converting a non-text to a string throws. A bad id is not
    // stored, so the refusal goes out without one.
    if (!fields["requestId"].is_string() || !is_good_owner_request_id(fields["requestId"])) {
      request.refusal = failure(400, "malformed request id");
      return request;
    }
    request.request_id = fields["requestId"];
  }
  // An array or a bare number, though valid JSON, is refused here.
  if (!fields.is_object() || !fields.contains("op") || !fields["op"].is_string()) {
    request.refusal = failure(400, "malformed request");
    return request;
  }
  request.op = fields["op"];
  // (A device id given with it is not looked at.)
  if (is_op_of_every_device(request.op)) return request;
  if (!fields.contains("deviceId") || !fields["deviceId"].is_string()) {
    request.refusal = failure(400, "malformed request");
    return request;
  }
  request.device_id = fields["deviceId"];
  if (!course::is_device_id(request.device_id))
    request.refusal = failure(400, "'" + request.device_id + "' is not a valid device id");
  return request;
}

bool is_good_owner_request_id(const std::string& id) {
  if (id.empty() || id.size() > 64) return false;
  for (const char c : id) {
    const bool fits = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
                      c == '_' || c == '-';
    if (!fits) return false;
  }
  return true;
}

bool is_op_of_every_device(const std::string& op) { return op == "status"; }

}  // namespace hubsim
