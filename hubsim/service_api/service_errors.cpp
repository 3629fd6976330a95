/*
 * Builds the error answers of the service API and handles the entity tags behind conditional
 * changes. An error kind is mapped to a status and a code by two parallel switches, and
 * error_answer joins them with the text, tracking id and time into one JSON body;
 * missing_feature_answer goes through it as well. For tags, make_etag produces the bare value,
 * quoted_etag dresses it for the header, parse_if_match takes the quotes off again and
 * if_match_allows compares bare values. The functions share no state.
 */
#include "service_errors.h"

#include <algorithm>
#include <ctime>

#include <nlohmann/json.hpp>
#include <openssl/rand.h>

#include "hubcodec/base64.h"

namespace hubsim::service_api {

namespace {

// As the cloud hub writes the time of an error: MM/DD/YYYY HH:MM:SS, UTC.
std::string error_time(std::int64_t now) {
  const std::time_t seconds = static_cast<std::time_t>(now);
  std::tm utc{};
  // gmtime_r fails when the year does not fit its field; the answer then goes out with nothing
  // after "TimeStamp:".
  if (gmtime_r(&seconds, &utc) == nullptr) return "";
  char text[32];
  const std::size_t size = std::strftime(text, sizeof text, "%m/%d/%Y %H:%M:%S", &utc);
  return std::string(text, size);
}

// Returns a view into the caller's text, so that text has to outlive the result. Only blanks and
// tabs are cut.
std::string_view trimmed(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// Splits at '/' and drops empty parts, so "/devices//d1/" gives "devices" and "d1". The parts are
// views into `path` and are not percent-decoded.
std::vector<std::string_view> path_parts(std::string_view path) {
  std::vector<std::string_view> parts;
  while (!path.empty()) {
    const std::size_t end = std::min(path.find('/'), path.size());
    if (end > 0) parts.push_back(path.substr(0, end));
    // The last part has no '/' after it: `end` is then the full size, and min() keeps the removal
    // within the view.
    path.remove_prefix(std::min(end + 1, path.size()));
  }
  return parts;
}

}  // namespace

// The switch has no default, so a compiler can warn about an enumerator added without a status;
// 500 is left for values outside the enum. error_code needs the same new case.
int error_status(ServiceError error) {
  switch (error) {
    case ServiceError::argument_invalid: return 400;
    case ServiceError::unauthorized: return 401;
    case ServiceError::device_not_found: return 404;
    case ServiceError::device_already_exists: return 409;
    case ServiceError::precondition_failed: return 412;
    case ServiceError::too_large: return 413;
    case ServiceError::throttled: return 429;
    case ServiceError::gateway_timeout: return 504;
    case ServiceError::not_in_local_hub: return 501;
  }
  return 500;
}

std::string_view error_code(ServiceError error) {
  switch (error) {
    case ServiceError::argument_invalid: return "ArgumentInvalid";
    case ServiceError::unauthorized: return "IotHubUnauthorizedAccess";
    case ServiceError::device_not_found: return "DeviceNotFound";
    case ServiceError::device_already_exists: return "DeviceAlreadyExists";
    case ServiceError::precondition_failed: return "PreconditionFailed";
    case ServiceError::too_large: return "MessageTooLarge";
    case ServiceError::throttled: return "ThrottlingException";
    case ServiceError::gateway_timeout: return "GatewayTimeout";
    case ServiceError::not_in_local_hub: return "NotImplemented";
  }
  return "ServerError";
}

ErrorAnswer error_answer(ServiceError error, std::string_view text, std::string_view tracking_id, std::int64_t now) {
  const nlohmann::ordered_json body = {
      {"Message", "ErrorCode:" + std::string(error_code(error)) + ";" + std::string(text)},
      {"ExceptionMessage", "Tracking ID:" + std::string(tracking_id) + "-TimeStamp:" + error_time(now)}};
  // The text may quote what a client sent (a device id from the path): bytes that are not UTF-8
  // are replaced, never thrown over.
  return ErrorAnswer{error_status(error), body.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace)};
}

std::optional<MissingFeature> missing_feature_of(std::string_view path) {
  const std::vector<std::string_view> parts = path_parts(path);
  if (parts.empty()) return std::nullopt;
  if (parts[0] == "configurations") return MissingFeature::configurations;
  if (parts[0] == "jobs") return MissingFeature::jobs;
  if (parts[0] == "digitaltwins") return MissingFeature::digital_twins;
  // The third part decides: "/twins/d1/modules/m1" is a module path, while "/devices/modules"
  // names a device called "modules" and is not.
  if ((parts[0] == "devices" || parts[0] == "twins") && parts.size() >= 3 && parts[2] == "modules") {
    return MissingFeature::modules;
  }
  return std::nullopt;
}

ErrorAnswer missing_feature_answer(MissingFeature feature, std::string_view tracking_id, std::int64_t now) {
  // Indexed by the enum's value, so the names have to stay in the order of MissingFeature.
  static constexpr std::string_view names[] = {"modules", "configurations", "jobs", "digital twins"};
  const std::string text = "The local hub does not have " + std::string(names[static_cast<int>(feature)]) + ".";
  return error_answer(ServiceError::not_in_local_hub, text, tracking_id, now);
}

// ---- Entity tags ----

std::string make_etag() {
  unsigned char bytes[8];
  if (RAND_bytes(bytes, sizeof bytes) != 1) return "";
  return hubcodec::base64_encode(std::string_view(reinterpret_cast<const char*>(bytes), sizeof bytes));
}

// Nothing is escaped: the Base64 tags of make_etag contain no quotes.
std::string quoted_etag(std::string_view etag) {
  std::string quoted(1, '"');
  quoted.append(etag).push_back('"');
  return quoted;
}

IfMatch parse_if_match(std::optional<std::string_view> header) {
  if (!header || trimmed(*header).empty()) return IfMatch{};
  const IfMatch malformed{IfMatch::Kind::malformed, {}};
  std::string_view text = trimmed(*header);
  if (text.size() > max_if_match_length) return malformed;
  if (text == "*" || text == "\"*\"") return IfMatch{IfMatch::Kind::any, {}};

  IfMatch if_match{IfMatch::Kind::tags, {}};
  // Each pass takes one tag and the comma after it. For "a", "b" the first pass stores a and
  // leaves the blank and "b", which the second pass trims and stores.
  while (true) {
    text = trimmed(text);
    std::string tag;
    if (text.starts_with("\"")) {
      // The search starts after the opening quote. With "abc" the closing one is at 4, so 3
      // characters are taken from position 1; a comma between quotes belongs to the tag.
      const std::size_t close = text.find('"', 1);
      if (close == std::string_view::npos) return malformed;
      tag = std::string(text.substr(1, close - 1));
      text.remove_prefix(close + 1);
    } else {
      const std::size_t end = std::min(text.find(','), text.size());
      tag = std::string(trimmed(text.substr(0, end)));
      text.remove_prefix(end);
      // A bare tag ends at the comma, so a quote or blank left inside means a malformed item such
      // as a b.
      if (tag.starts_with("W/") || tag.find_first_of("\" \t") != std::string::npos) return malformed;
    }
    // The count is tested before the tag is added, so a 17th tag makes the whole header malformed.
    // A trailing comma ends here too: the next pass finds an empty tag.
    if (tag.empty() || tag == "*" || if_match.tags.size() == max_if_match_tags) return malformed;
    if_match.tags.push_back(std::move(tag));
    text = trimmed(text);
    if (text.empty()) return if_match;
    if (!text.starts_with(",")) return malformed;
    text.remove_prefix(1);
  }
}

// `current` is compared without quotes, exactly as stored. With tags a and b, a current b passes;
// c, or nothing at all, does not.
bool if_match_allows(const IfMatch& if_match, const std::optional<std::string>& current) {
  switch (if_match.kind) {
    case IfMatch::Kind::absent: return true;
    case IfMatch::Kind::any: return current.has_value();
    case IfMatch::Kind::tags:
      return current && std::find(if_match.tags.begin(), if_match.tags.end(), *current) != if_match.tags.end();
    case IfMatch::Kind::malformed: return false;
  }
  return false;
}

}  // namespace hubsim::service_api
