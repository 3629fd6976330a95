// What the service API answers besides its documents: the cloud hub's error bodies, which the
// service programs read the error's kind from, and the entity tags of devices and twins, which
// they send back in If-Match to change what they read.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace hubsim::service_api {

// Every answer with a body says so, with its charset: without it a JSON answer is not read as JSON.
inline constexpr std::string_view json_content_type = "application/json; charset=utf-8";

enum class ServiceError {
  argument_invalid,       // 400 ArgumentInvalid: a malformed body, query, header or api-version
  unauthorized,           // 401 IotHubUnauthorizedAccess
  device_not_found,       // 404 DeviceNotFound
  device_already_exists,  // 409 DeviceAlreadyExists
  precondition_failed,    // 412 PreconditionFailed: a stale If-Match
  too_large,              // 413 MessageTooLarge: a body over its bound
  throttled,              // 429 ThrottlingException
  gateway_timeout,        // 504 GatewayTimeout: a device that did not answer in time
  not_in_local_hub,       // 501 NotImplemented: a feature of the cloud hub that the local hub lacks
};

int error_status(ServiceError error);
std::string_view error_code(ServiceError error);

struct ErrorAnswer {
  int status = 0;
  std::string body;  // {"Message":"ErrorCode:CODE;text","ExceptionMessage":"Tracking ID:...-TimeStamp:..."}
};

// `text` says what went wrong, for people; `tracking_id` names the request (its Request-Id when it
// sent one) and `now` (seconds since 1970) is when, as the cloud hub's answers carry them.
ErrorAnswer error_answer(ServiceError error, std::string_view text, std::string_view tracking_id, std::int64_t now);

// The cloud hub's features that the local hub does not have, found by a request's path (without
// its query string): modules (/devices/{id}/modules..., /twins/{id}/modules...), configurations,
// jobs and digital twins. Nothing for any other path.
enum class MissingFeature { modules, configurations, jobs, digital_twins };
std::optional<MissingFeature> missing_feature_of(std::string_view path);
// The 501 answer naming the feature.
ErrorAnswer missing_feature_answer(MissingFeature feature, std::string_view tracking_id, std::int64_t now);

// ---- Entity tags ----

// A new tag for each change: Base64 of 8 random bytes (12 characters), so that a device made
// again after it was removed never takes back a tag that a client still holds. Empty when the
// random source fails.
std::string make_etag();

// The ETag header's value: the tag in double quotes.
std::string quoted_etag(std::string_view etag);

// An If-Match header, bounded as every header: at most this long, at most this many tags.
constexpr std::size_t max_if_match_length = 1024;
constexpr std::size_t max_if_match_tags = 16;

struct IfMatch {
  enum class Kind { absent, any, tags, malformed };
  Kind kind = Kind::absent;
  std::vector<std::string> tags;  // for tags: each without its quotes
};

// Nothing (or an empty header): absent. "*" (quoted, as the service programs send it, or not): any.
// Otherwise a ','-separated list of strong tags, each in double quotes (a bare tag without quotes,
// as people type it, is taken too). A weak tag (W/"...") cannot name one version: malformed.
IfMatch parse_if_match(std::optional<std::string_view> header);

// Whether a change may be made to what has the tag `current` (nothing: it does not exist): absent
// always; any when it exists; tags when one of them is `current`; malformed never.
bool if_match_allows(const IfMatch& if_match, const std::optional<std::string>& current);

}  // namespace hubsim::service_api
