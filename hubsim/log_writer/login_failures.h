// Connections that failed before any login, by the address they came from, as the broker's log
// tells of them. A student whose machine does not trust the hub's CA, or that checks the hub's
// certificate for another name, never reaches a login, so no device's record shows it; the broker
// names the address only where the connection opens ("TIME: New connection from ADDRESS:PORT on
// port N.") and tells of the failure on later lines without it ("OpenSSL Error[0]: ...",
// "Client <unknown> disconnected: Protocol error."), or in one line where TLS fails at once
// ("Client connection from ADDRESS failed: ...").
//
// Pairing: the broker serves its clients one at a time, in the order their sockets came, so a
// failure goes to the oldest connection still open that has not logged in (a login, "New client
// connected from ADDRESS:PORT as ...", takes its connection out). A connection open for longer
// than a handshake takes (max_open_age) is not paired any more: it logged in and was refused (the
// device's record shows that), or it is held idle. With two connections open at once, two
// failures of different kinds may so be swapped between their addresses; both addresses appear.
//
// Bounded whatever the log: the last max_addresses addresses, each with its last failure, and
// at most max_open connections waiting for a login.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <string_view>
#include <vector>

namespace hubsim {

struct LoginFailure {
  std::string address;
  std::int64_t time = 0;  // the broker's seconds since 1970
  std::string failure;    // the broker's words, printable ASCII, at most max_failure_length
};

// What the teacher does about a failure, from the broker's words.
std::string login_failure_advice(std::string_view failure);

class LoginFailures {
 public:
  static constexpr std::size_t default_max_addresses = 20;
  static constexpr std::size_t max_open = 256;
  static constexpr std::int64_t max_open_age = 10;  // seconds
  static constexpr std::size_t max_failure_length = 120;

  explicit LoginFailures(std::size_t max_addresses = default_max_addresses) : max_addresses_(max_addresses) {}

  // One line of the broker's log (without its line end); true when it recorded a failure.
  bool line(std::string_view line);

  // Newest first, each address once.
  const std::vector<LoginFailure>& last() const { return failures_; }
  std::size_t open_connections() const { return open_.size(); }

  // The file hubsim-log keeps: a JSON array of {"address", "time" (ISO 8601 UTC), "failure",
  // "advice"}, newest first, as class-status.sh --json shows it.
  std::string json_text() const;
  // The kept file of an earlier start, so that the list goes on across starts; whatever in it is
  // not of that form is left out.
  void load(std::string_view json_text);

 private:
  struct Open {
    std::string address_port;
    std::string address;
    std::int64_t time = 0;
  };
  void record(std::string address, std::int64_t time, std::string_view failure);

  std::size_t max_addresses_;
  std::deque<Open> open_;
  std::string failure_in_hand_;  // an OpenSSL error, until the line that ends its connection
  std::vector<LoginFailure> failures_;
};

}  // namespace hubsim
