// The owner's requests (the hub's scripts, through hubsim-service): one JSON object on
// "$hubsim/request", {"op": ..., "deviceId": ..., and the fields of its op}, answered on
// "$hubsim/reply" with {"status": N, ...}. The op "status" is about every registered device and
// names none: {"op": "status"}, answered {"status": 200, "hubStarted": TIME, "devices": [...]}
// (status.h).
// Any request may carry "requestId" (1 to 64 of A-Z a-z 0-9 . _ -): every answer to it carries the
// same, so that an owner with several requests out (a page) tells their answers apart.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "json_input.h"
#include "methods.h"

namespace hubsim {

// An owner's request: its fields, a method payload one level down among them.
constexpr JsonRules owner_request_rules{1024 * 1024, method_payload_rules.max_depth + 1, false};

struct OwnerRequest {
  std::string op;          // "c2d", "method", "desired", "twin", "enabled", "status"
  std::string device_id;   // of the rule; empty for an op about every device
  std::string request_id;  // empty when none was given (or it was refused)
  nlohmann::ordered_json fields;
  nlohmann::ordered_json refusal;  // not null: the request is refused with this answer
};

// The request in the text, or its refusal: 400 (or 413) when it is malformed or (unless its op is
// about every device) names no device id the hub takes. Whether the device is registered, and the
// op's own fields, are for the hub to see.
OwnerRequest read_owner_request(const std::string& text);

// A request id the hub echoes.
bool is_good_owner_request_id(const std::string& id);

// An op about every registered device, which names none ("status").
bool is_op_of_every_device(const std::string& op);

}  // namespace hubsim
