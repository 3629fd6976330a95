// What the hub's view takes from outside, by the input's first byte:
//   'f' ROUTE '\n' BODY   a page's form (POST /api/ROUTE): refused with a message, or a request of
//                         the op the route names, for the device the body names, with nothing else
//                         made up;
//   't' TOPIC '\n' BODY   a telemetry message as the monitor receives it: what the view keeps and
//                         shows is valid UTF-8 within its limits, and the device's window stays
//                         within its count and bytes however many come;
//   's' TEXT              an answer of the hub to the status request: the class the view shows
//                         from it is JSON of valid UTF-8, with no more devices (and machines that
//                         could not log in) than its limit;
//   'h' TEXT              a state folder's hub-options, for how to connect: each host name is one
//                         of its lines, after "host ", whole.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "fuzz_support.h"
#include "telemetry_line.h"
#include "view_http.h"
#include "view_state.h"

namespace {

using nlohmann::ordered_json;
namespace view = hubsim::view;

void view_form(const std::string& text) {
  const auto [route, body] = fuzz::split_once(text, '\n');
  const hubsim::ServiceRequest made = view::form_request(route, body);
  if (!made.error.empty()) return;
  const ordered_json& request = made.request;
  FUZZ_CHECK(request.is_object() && request.contains("op") && request.contains("deviceId"), request.dump());
  const std::string op = request["op"];
  FUZZ_CHECK(op == route || (route == "method" && op == "method"), route + " " + op);
  const ordered_json given = ordered_json::parse(body);
  FUZZ_CHECK(request["deviceId"] == given["deviceId"], body);
  FUZZ_CHECK(made.wait_s >= 10 && made.wait_s <= 310, body);
  // What goes to the hub is JSON it can read back as it was made.
  FUZZ_CHECK(ordered_json::parse(request.dump()) == request, body);
}

void check_view_shown(const ordered_json& message, const view::Limits& limits) {
  const std::string body = message["body"];
  FUZZ_CHECK(fuzz::is_utf8(body) && body.size() <= limits.body_bytes, body);
  for (const char* kind : {"systemProperties", "applicationProperties"}) {
    FUZZ_CHECK(message[kind].size() <= limits.properties, message.dump());
    for (const auto& [name, value] : message[kind].items()) {
      FUZZ_CHECK(fuzz::is_utf8(name) && name.size() <= limits.property_bytes, name);
      const std::string text = value.is_string() ? value.get<std::string>() : value.dump();
      FUZZ_CHECK(fuzz::is_utf8(text) && text.size() <= limits.property_bytes, text);
    }
  }
}

void view_telemetry(const std::string& text) {
  const auto [topic, body] = fuzz::split_once(text, '\n');
  view::Limits limits;
  limits.window_messages = 3;
  limits.window_bytes = 6000;
  const hubsim::Telemetry message = hubsim::parse_telemetry(topic, body);
  view::ViewState state(limits, "2026-12-18T00:00:00.000Z");
  const auto now = view::SteadyClock::now();
  for (int i = 0; i < 5; ++i) {
    const view::ShownMessage shown = state.telemetry(message, "2026-12-18T00:00:01.000Z", now);
    // Strict: a byte that is not UTF-8 would throw here.
    check_view_shown(ordered_json::parse(shown.json().dump()), limits);
  }
  const std::optional<ordered_json> recent = state.recent(message.device_id);
  if (!recent) return;
  const ordered_json& messages = (*recent)["messages"];
  // (Keyed by the id as it came; the view writes it as it writes all it sends, bytes that are not
  // UTF-8 replaced.)
  const std::string sent = recent->dump(-1, ' ', false, ordered_json::error_handler_t::replace);
  FUZZ_CHECK(messages.size() >= 1 && messages.size() <= limits.window_messages, sent);
  for (const ordered_json& kept : messages) check_view_shown(kept, limits);
}

void view_status(const std::string& text) {
  view::Limits limits;
  limits.devices = 4;
  view::ViewState state(limits, "2026-12-18T00:00:00.000Z");
  const ordered_json answer = ordered_json::parse(text, nullptr, false);
  state.apply_status(answer);
  const ordered_json snapshot = state.snapshot(view::SteadyClock::now());
  FUZZ_CHECK(snapshot["devices"].size() <= limits.devices, snapshot.dump());
  // The machines that could not log in: objects only, bounded as the rows, there only if the answer had them.
  if (snapshot.contains("loginFailures")) {
    FUZZ_CHECK(answer.is_object() && answer.contains("loginFailures") && answer["loginFailures"].is_array(),
               snapshot.dump());
    FUZZ_CHECK(snapshot["loginFailures"].size() <= limits.devices, snapshot.dump());
    for (const ordered_json& failure : snapshot["loginFailures"]) FUZZ_CHECK(failure.is_object(), snapshot.dump());
  }
  const std::string shown = snapshot.dump();  // strict: throws on a byte that is not UTF-8
  FUZZ_CHECK(fuzz::is_utf8(shown), shown);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string input = fuzz::text_of(data, size);
  if (input.empty()) return 0;
  const std::string rest = input.substr(1);
  switch (input[0]) {
    case 'f': view_form(rest); break;
    case 't': view_telemetry(rest); break;
    case 's': view_status(rest); break;
    case 'h':
      for (const std::string& name : view::kept_host_names(rest)) {
        FUZZ_CHECK(!name.empty() && name.find('\n') == std::string::npos, name);
        FUZZ_CHECK(rest.starts_with("host " + name) || rest.find("\nhost " + name) != std::string::npos, name);
      }
      break;
    default: break;
  }
  return 0;
}
