// The bodies and paging headers of the service API's routes, read as the cloud hub reads them and
// turned into what the hub is asked: a twin patch into its desired properties, a method call into
// the owner's method request, a query into a parsed query and its page. Each is refused with the
// cloud hub's error and a text when it is not what the route takes; the server answers that.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "json_input.h"
#include "query.h"
#include "service_errors.h"
#include "service_requests.h"

namespace hubsim::service_api {

// What no route's body needs more of: a twin patch's section is at most 32 KB, a method's payload
// 128 KB; JSON nested deeper than the device side takes is refused as it is there.
constexpr std::size_t max_body = 512 * 1024;
constexpr JsonRules body_rules{max_body, 40, false};
// A method's time-out as the cloud hub takes it, in seconds, and when none is given.
constexpr int min_method_timeout = 5, max_method_timeout = 300, default_method_timeout = 30;
// Twins a query's page holds: x-ms-max-item-count, and when it is not given.
constexpr int max_page_items = 1000, default_page_items = 100;
// The largest continuation (the index of a page's first item) that is one of ours.
constexpr int max_continuation = 100000000;

struct Refusal {
  ServiceError error = ServiceError::argument_invalid;
  std::string text;
};

// PATCH /twins/{id}: {"tags": ..., "properties": {"desired": {...}}}. The desired patch (null
// removes a property), without the $version and $metadata a client sends back; the local hub keeps
// no tags, so a patch with some is refused (not_in_local_hub), and reported properties are the
// device's (argument_invalid).
struct TwinPatch {
  nlohmann::ordered_json desired = nlohmann::ordered_json::object();
  std::optional<Refusal> refusal;
};
TwinPatch read_twin_patch(std::string_view body);

// POST /twins/{id}/methods: {"methodName", "payload", "responseTimeoutInSeconds",
// "connectTimeoutInSeconds"} as the owner's method request for device `id`.
struct MethodCall {
  ServiceRequest request;
  std::optional<Refusal> refusal;
};
MethodCall read_method_call(const std::string& id, std::string_view body);

// POST /devices/query: {"query": "..."} with its page: x-ms-max-item-count and x-ms-continuation
// (null: the header is absent).
struct QueryCall {
  std::optional<Query> query;
  int page_items = default_page_items;
  int start = 0;
  std::optional<Refusal> refusal;
};
QueryCall read_query_call(std::string_view body, const std::string* max_item_count, const std::string* continuation);

}  // namespace hubsim::service_api
