#include "login_failures.h"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "connection_counts.h"
#include "wall_time.h"

namespace hubsim {

namespace {

// "TIME: " at a line's start, with TIME the broker's seconds; the rest of the line after it.
bool split_broker_time(std::string_view& line, std::int64_t& time) {
  std::size_t digits = 0;
  while (digits < line.size() && line[digits] >= '0' && line[digits] <= '9') ++digits;
  // Ten digits reach the year 2286, as far as a four-digit year in the kept file goes.
  if (digits == 0 || digits > 10 || line.substr(digits, 2) != ": ") return false;
  time = std::stoll(std::string(line.substr(0, digits)));
  line.remove_prefix(digits + 2);
  return true;
}

// The broker's words kept: printable ASCII only (a line is outside input), bounded.
std::string failure_words(std::string_view words) {
  std::string out;
  for (const char c : words) {
    if (out.size() == LoginFailures::max_failure_length) break;
    out += (c >= 0x20 && c < 0x7f) ? c : '?';
  }
  return out;
}

// "error:0A000418:SSL routines::tlsv1 alert unknown ca." gives "tlsv1 alert unknown ca": OpenSSL's
// reason is the text after its last colon.
std::string_view openssl_reason(std::string_view error) {
  if (error.ends_with('.')) error.remove_suffix(1);
  const std::size_t colon = error.rfind(':');
  return colon == std::string_view::npos ? error : error.substr(colon + 1);
}

bool mentions(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

}  // namespace

std::string login_failure_advice(std::string_view failure) {
  if (mentions(failure, "unknown ca"))
    return "does not trust the hub's certificate: give it ca.crt and check the fingerprint";
  if (mentions(failure, "certificate"))
    return "refused the hub's certificate (skypost says: certificate verify failed): give it ca.crt and check the "
           "fingerprint, and that its HostName is one of the host names start.sh prints";
  if (mentions(failure, "http request") || mentions(failure, "wrong version number"))
    return "does not speak TLS to port 8883: not an MQTT client over TLS (a browser or another program)";
  if (mentions(failure, "unsupported protocol") || mentions(failure, "no shared cipher") ||
      mentions(failure, "version"))
    return "its TLS is too old: the hub takes TLS 1.2 or later";
  if (mentions(failure, "unexpected eof"))
    return "closed the connection during the TLS handshake: its program gave up or was stopped";
  if (mentions(failure, "rotocol error"))
    return "went away before its login: not an MQTT client, or stopped before it logged in";
  return "failed before its login: see broker.log at that time";
}

void LoginFailures::record(std::string address, std::int64_t time, std::string_view failure) {
  std::erase_if(failures_, [&](const LoginFailure& kept) { return kept.address == address; });
  failures_.insert(failures_.begin(), LoginFailure{std::move(address), time, failure_words(failure)});
  if (failures_.size() > max_addresses_) failures_.resize(max_addresses_);
}

bool LoginFailures::line(std::string_view line) {
  std::int64_t time = 0;
  if (!split_broker_time(line, time)) return false;
  if (line.starts_with("New connection from ")) {
    if (std::optional<std::string> address = new_connection_address(std::to_string(time) + ": " + std::string(line))) {
      // Checked above: "ADDRESS:PORT" between the words and " on port ".
      const std::string_view from = line.substr(20, line.find(" on port ") - 20);
      open_.push_back({std::string(from), std::move(*address), time});
      if (open_.size() > max_open) open_.pop_front();
    }
    return false;
  }
  constexpr std::string_view logged_in = "New client connected from ";
  if (line.starts_with(logged_in)) {
    const std::string_view rest = line.substr(logged_in.size());
    const std::string_view from = rest.substr(0, rest.find(" as "));
    const auto found = std::find_if(open_.begin(), open_.end(), [&](const Open& o) { return o.address_port == from; });
    if (found != open_.end()) open_.erase(found);
    return false;
  }
  constexpr std::string_view openssl_error = "OpenSSL Error[0]: ";
  if (line.starts_with(openssl_error)) {
    failure_in_hand_ = failure_words(openssl_reason(line.substr(openssl_error.size())));
    return false;
  }
  // TLS that fails in the broker's first read names its address in the same line.
  constexpr std::string_view failed_at_once = "Client connection from ";
  if (line.starts_with(failed_at_once)) {
    const std::string_view rest = line.substr(failed_at_once.size());
    const std::size_t failed = rest.find(" failed: ");
    if (failed == std::string_view::npos) return false;
    const std::string address(rest.substr(0, failed));
    if (!new_connection_address(std::to_string(time) + ": New connection from " + address + ":1 on port 1."))
      return false;
    record(address, time, openssl_reason(rest.substr(failed + 9)));
    return true;
  }
  constexpr std::string_view unknown = "Client <unknown> ";
  if (!line.starts_with(unknown)) {
    // An error of a client that had logged in ends with its own line: none of a later handshake's.
    if (line.starts_with("Client ")) failure_in_hand_.clear();
    return false;
  }
  std::string_view how = line.substr(unknown.size());
  std::string failure = std::move(failure_in_hand_);
  failure_in_hand_.clear();
  if (failure.empty()) {
    // "disconnected: Protocol error." and "disconnected due to protocol error." (two paths of the
    // broker), "closed its connection.".
    if (how.starts_with("disconnected: ")) how.remove_prefix(14);
    else if (how.starts_with("disconnected due to ")) how.remove_prefix(20);
    if (how.ends_with('.')) how.remove_suffix(1);
    failure = std::string(how);
  }
  // Connections open longer than a handshake takes are no handshake's.
  while (!open_.empty() && time - open_.front().time > max_open_age) open_.pop_front();
  if (open_.empty()) return false;
  std::string address = std::move(open_.front().address);
  open_.pop_front();
  record(std::move(address), time, failure);
  return true;
}

std::string LoginFailures::json_text() const {
  nlohmann::ordered_json all = nlohmann::ordered_json::array();
  for (const LoginFailure& failure : failures_)
    all.push_back({{"address", failure.address},
                   {"time", utc_text(wall_time(failure.time))},
                   {"failure", failure.failure},
                   {"advice", login_failure_advice(failure.failure)}});
  return all.dump(2) + "\n";
}

void LoginFailures::load(std::string_view json_text) {
  const nlohmann::json all = nlohmann::json::parse(json_text, nullptr, false);
  if (!all.is_array()) return;
  std::vector<LoginFailure> kept;
  for (const nlohmann::json& entry : all) {
    if (kept.size() == max_addresses_) break;
    if (!entry.is_object() || !entry.contains("address") || !entry["address"].is_string() || !entry.contains("time") ||
        !entry["time"].is_string() || !entry.contains("failure") || !entry["failure"].is_string())
      continue;
    const std::string address = entry["address"], failure = entry["failure"];
    const std::optional<WallTime> time = utc_time(entry["time"]);
    if (!time || !new_connection_address("1: New connection from " + address + ":1 on port 1.")) continue;
    if (std::any_of(kept.begin(), kept.end(), [&](const LoginFailure& k) { return k.address == address; })) continue;
    kept.push_back({address, seconds_of(*time), failure_words(failure)});
  }
  failures_ = std::move(kept);
}

}  // namespace hubsim
