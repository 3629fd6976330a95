// The view's HTTP surface: the token every request needs, the headers of every answer, the page,
// the class and device JSON, the owner's requests from the page's forms and the server-sent
// events. The checks and the translation of a form's JSON into a hub request are plain functions
// (the tables test them); view_server.h serves them.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "service_requests.h"
#include "view_events.h"
#include "view_hub.h"

namespace hubsim::view {

// 32 random bytes as 64 hex digits (OpenSSL's generator); empty when it fails.
std::string make_token();

// The view's token, which view.sh --new-token replaces while the view runs (a token that leaked is
// of no use from then on).
class Token {
 public:
  explicit Token(std::string value) : value_(std::move(value)) {}
  std::string value() const {
    std::lock_guard lock(mutex_);
    return value_;
  }
  void replace(std::string value) {
    std::lock_guard lock(mutex_);
    value_ = std::move(value);
  }

 private:
  mutable std::mutex mutex_;
  std::string value_;
};

// The token compared in constant time (the comparison does not tell how much of it matched).
bool token_matches(std::string_view given, std::string_view token);

// Who may have an answer: every request needs the token, as the header X-Hubsim-Token or the
// query's token=; a request that changes something (any but GET and HEAD) only through the header,
// which no other site's page can set on a request to the view. Null: not given.
// The page itself and its script and style sheet (the same in every view, with nothing of the hub
// in them) are the exception: see public_asset.
bool allowed(const std::string& method, const std::string* header_token, const std::string* query_token,
             const std::string& token);

// Whether a request is for the page or its script or style sheet with no token given at all: those
// are served without one, so that a reload works once the page has taken the token out of the
// address bar (it keeps it in the tab's sessionStorage). A token given and wrong is refused.
bool public_asset(const std::string& method, const std::string& path, const std::string* header_token,
                  const std::string* query_token);

// The headers of every answer, refusals too: the page's own scripts and styles only, no framing,
// no sniffing, no referrer, no caching.
const std::vector<std::pair<std::string, std::string>>& answer_headers();

// A form's JSON (the body of POST /api/ROUTE, ROUTE one of desired, method, c2d, enabled) as the
// hub's request, with the scripts' checks; `error` set when it is refused before it is sent
// (unknown route, malformed body, a check that failed).
ServiceRequest form_request(const std::string& route, const std::string& body);

// The HTTP status of the hub's status (a device's method status may be any number): the hub's own
// where HTTP has it, else 502.
int http_status(int hub_status);

// What the routes need of the view.
// How a device reaches the hub of the state folder `state`, for the page to show: the HostName its
// connection file carries (the first kept host name, else localhost, as add-device.sh writes it),
// every name the server certificate holds, the port, and the SHA-256 fingerprint of STATE/ca.crt
// as start.sh prints it (null while there is no readable CA). Read anew each time: a restart of the
// hub may keep other names.
nlohmann::ordered_json connect_json(const std::string& state, int hub_port);
// The names of the "host NAME" lines of a hub-options text, in order (start.sh checked each name
// as it kept it; any other line is not one).
std::vector<std::string> kept_host_names(const std::string& hub_options);

class ViewBackend {
 public:
  virtual ~ViewBackend() = default;
  // How to connect (connect_json); null for a backend without a state folder.
  virtual std::string connect_json() { return "null"; }
  // The class snapshot as JSON text, and the version of the view's state it shows.
  virtual std::pair<std::string, std::uint64_t> class_json() = 0;
  // A device's recent messages as JSON text; none for a device the view does not know.
  virtual std::optional<std::string> recent_json(const std::string& device_id) = 0;
  virtual Reply request(const ServiceRequest& request) = 0;
  virtual EventFeed& feed() = 0;
};

}  // namespace hubsim::view
