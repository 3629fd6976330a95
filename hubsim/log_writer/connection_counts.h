// The broker's connections counted by the address they come from, as its log tells of each
// ("TIME: New connection from ADDRESS:PORT on port N."). hubsim-log counts every such line before
// its cap on the broker's lines, which would leave most of them out during exactly a flood of
// connections, so that the teacher sees which address opens how many (class-status.sh
// --connections) and can block it (a firewall rule, see the README).
//
// The log does not tell which address a connection that never logged in came from when it ends
// ("Client <unknown> disconnected"), so these are connections opened: in the last minute and since
// the hub started. The number held now is the kernel's to tell (class-status.sh asks it).
//
// Bounded whatever the addresses: at most max_addresses are kept; one more takes the place of the
// address with the fewest connections that opened none in the last minute, and when every one did,
// it is counted under "other".
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace hubsim {

// The address of a broker line telling of a new connection; none for any other line.
std::optional<std::string> new_connection_address(std::string_view line);

class ConnectionCounts {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::size_t default_max_addresses = 4096;
  static constexpr const char* other = "other";

  struct Count {
    std::string address;
    std::uint64_t last_minute = 0;
    std::uint64_t total = 0;
  };

  explicit ConnectionCounts(std::size_t max_addresses = default_max_addresses) : max_addresses_(max_addresses) {}

  // One line of the broker's log (without its line end); true when it told of a new connection.
  bool line(std::string_view line, Clock::time_point now);

  // At most `n` addresses, most connections in the last minute first, then most in all, then by
  // address; "other" among them where it counted any.
  std::vector<Count> top(std::size_t n, Clock::time_point now) const;

  // top(n) as the file hubsim-log keeps: a comment line, then "ADDRESS LAST_MINUTE TOTAL" a line.
  std::string text(std::size_t n, Clock::time_point now) const;

  std::size_t addresses() const { return entries_.size(); }

 private:
  // Ten-second steps of the last minute: each slot holds the step it counts.
  struct Entry {
    std::uint64_t total = 0;
    std::array<std::int64_t, 6> step{-1, -1, -1, -1, -1, -1};
    std::array<std::uint64_t, 6> count{};
    void add(std::int64_t now_step);
    std::uint64_t last_minute(std::int64_t now_step) const;
  };
  std::int64_t step_of(Clock::time_point now) const;
  Entry& entry_for(const std::string& address, std::int64_t now_step);

  std::size_t max_addresses_;
  std::map<std::string, Entry> entries_;
  Entry other_;
  bool started_ = false;
  Clock::time_point start_{};
};

}  // namespace hubsim
