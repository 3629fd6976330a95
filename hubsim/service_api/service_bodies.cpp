/*
 * Reads request bodies and paging headers into structs that carry either the values asked for or a
 * Refusal. Each reader has object_of parse the body and check that it is an object, then checks
 * the fields it needs one by one and stops at the first failure. Callers have to look at refusal
 * before anything else, since the other fields may still hold their defaults. No state is kept
 * between calls.
 */
#include "service_bodies.h"

namespace hubsim::service_api {

using json = nlohmann::ordered_json;

namespace {

Refusal refused(ServiceError error, std::string text) { return {error, std::move(text)}; }

// The body as a JSON object, or why not.
std::optional<json> object_of(std::string_view body, std::optional<Refusal>& refusal) {
  const JsonInput parsed = parse_json(body, body_rules);
  if (!parsed.value) {
    // Any status but 413 becomes argument_invalid, which error_status maps to 400.
    refusal = refused(parsed.status == 413 ? ServiceError::too_large : ServiceError::argument_invalid,
                      "the body is not JSON the hub takes: " + parsed.problem);
    return std::nullopt;
  }
  if (!parsed.value->is_object()) {
    refusal = refused(ServiceError::argument_invalid, "the body is not a JSON object");
    return std::nullopt;
  }
  return parsed.value;
}

// A header's whole number within [low, high]; `absent` when there is none.
std::optional<int> header_number(const std::string* header, int absent, int low, int high) {
  if (header == nullptr) return absent;
  // Nine digits at most keep std::stoi from overflowing an int: 999999999 fits, ten digits might
  // not. A sign, a blank or an empty header fails here too; only a missing header falls back to
  // `absent`.
  if (header->empty() || header->size() > 9 || header->find_first_not_of("0123456789") != std::string::npos)
    return std::nullopt;
  const int value = std::stoi(*header);
  if (value < low || value > high) return std::nullopt;
  return value;
}

}  // namespace

TwinPatch read_twin_patch(std::string_view body) {
  TwinPatch patch;
  const std::optional<json> twin = object_of(body, patch.refusal);
  if (!twin) return patch;
  // Null tags or {} ask for nothing and pass. contains() has to come first: operator[] on a const
  // object must not be given a missing key.
  if (twin->contains("tags") && !(*twin)["tags"].is_null() && !(*twin)["tags"].empty()) {
    patch.refusal = refused(ServiceError::not_in_local_hub, "the local hub keeps no tags");
    return patch;
  }
  // A body without properties is no error: desired stays an empty object, a patch that changes
  // nothing.
  if (!twin->contains("properties")) return patch;
  const json& properties = (*twin)["properties"];
  if (!properties.is_object()) {
    patch.refusal = refused(ServiceError::argument_invalid, "properties is not a JSON object");
  } else if (properties.contains("reported")) {
    // Tested ahead of desired, so a body with both sections is refused whole instead of being
    // applied in part.
    patch.refusal = refused(ServiceError::argument_invalid, "reported properties are the device's to change");
  } else if (properties.contains("desired")) {
    if (!properties["desired"].is_object()) {
      patch.refusal = refused(ServiceError::argument_invalid, "properties.desired is not a JSON object");
      return patch;
    }
    patch.desired = properties["desired"];
    // Only the top level of the section is cleaned; erase() does nothing when the key is missing.
    patch.desired.erase("$version");
    patch.desired.erase("$metadata");
  }
  return patch;
}

MethodCall read_method_call(const std::string& id, std::string_view body) {
  MethodCall call;
  const std::optional<json> asked = object_of(body, call.refusal);
  if (!asked) return call;
  if (!asked->contains("methodName") || !(*asked)["methodName"].is_string() ||
      (*asked)["methodName"].get<std::string>().empty()) {
    call.refusal = refused(ServiceError::argument_invalid, "no methodName given");
    return call;
  }
  std::int64_t timeout = default_method_timeout;
  // A null time-out counts as not given and leaves the default of 30; 4 or 301 is refused.
  if (asked->contains("responseTimeoutInSeconds") && !(*asked)["responseTimeoutInSeconds"].is_null()) {
    const WholeNumber given = whole_number((*asked)["responseTimeoutInSeconds"], min_method_timeout, max_method_timeout);
    if (!given.value) {
      call.refusal = refused(ServiceError::argument_invalid, "responseTimeoutInSeconds must be " +
                                                                 std::to_string(min_method_timeout) + " to " +
                                                                 std::to_string(max_method_timeout) + ": " + given.problem);
      return call;
    }
    timeout = *given.value;
  }
  // A missing payload becomes JSON null, so method_request gets the text "null" and not an empty
  // string. The replace handler below keeps dump() from throwing on bytes that are not UTF-8.
  const json payload = asked->contains("payload") ? (*asked)["payload"] : json(nullptr);
  call.request = method_request(id, (*asked)["methodName"].get<std::string>(),
                                payload.dump(-1, ' ', false, json::error_handler_t::replace), std::to_string(timeout));
  // method_request reports failure as text, and its leading "413" is all that tells too_large from
  // argument_invalid here, so that prefix has to survive a rewording of its errors.
  if (!call.request.error.empty())
    call.refusal = refused(call.request.error.starts_with("413") ? ServiceError::too_large : ServiceError::argument_invalid,
                           call.request.error);
  return call;
}

QueryCall read_query_call(std::string_view body, const std::string* max_item_count, const std::string* continuation) {
  QueryCall call;
  // The headers are read before the body, so a bad header is what gets reported when both are
  // wrong. A count of 0 is refused, not taken as the default.
  const std::optional<int> page = header_number(max_item_count, default_page_items, 1, max_page_items);
  if (!page) {
    call.refusal = refused(ServiceError::argument_invalid,
                           "x-ms-max-item-count must be 1 to " + std::to_string(max_page_items));
    return call;
  }
  const std::optional<int> start = header_number(continuation, 0, 0, max_continuation);
  if (!start) {
    call.refusal = refused(ServiceError::argument_invalid, "x-ms-continuation is not one the local hub gave");
    return call;
  }
  const std::optional<json> asked = object_of(body, call.refusal);
  if (!asked) return call;
  if (!asked->contains("query") || !(*asked)["query"].is_string()) {
    call.refusal = refused(ServiceError::argument_invalid, "no query given");
    return call;
  }
  QueryParse parsed = parse_query((*asked)["query"].get<std::string>());
  if (!parsed.query) {
    call.refusal = refused(ServiceError::argument_invalid, "the query stops at position " +
                                                               std::to_string(parsed.position) + ": " + parsed.problem);
    return call;
  }
  // Set only after the last check, so a refused call holds no query.
  call.query = std::move(parsed.query);
  call.page_items = *page;
  call.start = *start;
  return call;
}

}  // namespace hubsim::service_api
