/*
 * Picks the new-connection lines out of the broker's log, counts them by address in ten-second
 * steps and ranks the result. A line passes through the parser, which gives its address, then
 * through the search for that address's entry, which takes the count. Reading the counts changes
 * nothing: old steps are passed over by their number, not cleared. Steps are numbered from the
 * first connection line seen, so that start is set before a step is worked out.
 */
#include "connection_counts.h"

#include <algorithm>

namespace hubsim {

namespace {

constexpr std::chrono::seconds step_length{10};
// Entry's arrays have the same number of slots: the remainder by this value is their index, so the
// two change together.
constexpr std::int64_t steps_in_a_minute = 6;

// The longest address text a socket gives (an IPv6 address with an IPv4 part at its end).
constexpr std::size_t max_address_length = 45;

// Looks at characters and length only, so "1.2:3" passes too; what it keeps out is spaces, quotes
// and other text.
bool is_address_text(std::string_view text) {
  if (text.empty() || text.size() > max_address_length) return false;
  return std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == '.' || c == ':';
  });
}

bool is_digits(std::string_view text, std::size_t most) {
  return !text.empty() && text.size() <= most &&
         std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

std::optional<std::string> new_connection_address(std::string_view line) {
  // "TIME: New connection from ADDRESS:PORT on port N." with TIME the broker's seconds: only the
  // broker's own line has this form at its start (a client id comes later in a line, if at all).
  std::size_t digits = 0;
  while (digits < line.size() && line[digits] >= '0' && line[digits] <= '9') ++digits;
  if (digits == 0) return std::nullopt;
  line.remove_prefix(digits);
  constexpr std::string_view head = ": New connection from ";
  if (!line.starts_with(head)) return std::nullopt;
  line.remove_prefix(head.size());
  const std::size_t on = line.find(" on port ");
  if (on == std::string_view::npos) return std::nullopt;
  const std::string_view listener = line.substr(on + 9);
  if (listener.empty() || listener.back() != '.' || !is_digits(listener.substr(0, listener.size() - 1), 5))
    return std::nullopt;
  const std::string_view from = line.substr(0, on);
  // The last colon parts address and port, since an IPv6 address has colons of its own:
  // "::1:50000" gives "::1" and "50000".
  const std::size_t colon = from.rfind(':');
  if (colon == std::string_view::npos || !is_digits(from.substr(colon + 1), 5)) return std::nullopt;
  const std::string_view address = from.substr(0, colon);
  if (!is_address_text(address)) return std::nullopt;
  return std::string(address);
}

void ConnectionCounts::Entry::add(std::int64_t now_step) {
  ++total;
  // A slot is used again every six steps: step 13 falls in slot 1, and if that still holds step 7
  // its count is set to zero first.
  const std::size_t slot = static_cast<std::size_t>(now_step % steps_in_a_minute);
  if (step[slot] != now_step) {
    step[slot] = now_step;
    count[slot] = 0;
  }
  ++count[slot];
}

std::uint64_t ConnectionCounts::Entry::last_minute(std::int64_t now_step) const {
  std::uint64_t sum = 0;
  // At step 13 the steps 8 to 13 are summed, five whole ones and the one still filling, so the sum
  // reaches back between 50 and 60 seconds.
  for (std::size_t slot = 0; slot < step.size(); ++slot)
    if (step[slot] >= 0 && step[slot] > now_step - steps_in_a_minute && step[slot] <= now_step) sum += count[slot];
  return sum;
}

std::int64_t ConnectionCounts::step_of(Clock::time_point now) const {
  // A time before the start gives step 0, never a negative one, which would make a bad slot index
  // in add.
  if (!started_ || now < start_) return 0;
  return std::chrono::duration_cast<std::chrono::seconds>(now - start_).count() / step_length.count();
}

ConnectionCounts::Entry& ConnectionCounts::entry_for(const std::string& address, std::int64_t now_step) {
  const auto found = entries_.find(address);
  if (found != entries_.end()) return found->second;
  if (entries_.size() < max_addresses_) return entries_[address];
  // Full: the quietest address that opened nothing in the last minute makes way.
  auto quietest = entries_.end();
  for (auto at = entries_.begin(); at != entries_.end(); ++at) {
    if (at->second.last_minute(now_step) != 0) continue;
    // Among equal totals the first in address order goes. Its total goes with it: should it come
    // back, it counts from zero.
    if (quietest == entries_.end() || at->second.total < quietest->second.total) quietest = at;
  }
  // Also the way taken when max_addresses_ is 0.
  if (quietest == entries_.end()) return other_;
  entries_.erase(quietest);
  return entries_[address];
}

bool ConnectionCounts::line(std::string_view line, Clock::time_point now) {
  const std::optional<std::string> address = new_connection_address(line);
  if (!address) return false;
  if (!started_) {
    started_ = true;
    start_ = now;
  }
  const std::int64_t now_step = step_of(now);
  entry_for(*address, now_step).add(now_step);
  return true;
}

std::vector<ConnectionCounts::Count> ConnectionCounts::top(std::size_t n, Clock::time_point now) const {
  const std::int64_t now_step = step_of(now);
  std::vector<Count> all;
  all.reserve(entries_.size() + 1);
  for (const auto& [address, entry] : entries_) all.push_back({address, entry.last_minute(now_step), entry.total});
  if (other_.total > 0) all.push_back({other, other_.last_minute(now_step), other_.total});
  const auto before = [](const Count& a, const Count& b) {
    if (a.last_minute != b.last_minute) return a.last_minute > b.last_minute;
    if (a.total != b.total) return a.total > b.total;
    return a.address < b.address;
  };
  // The sort's middle must not lie past the end, so a larger n is brought down to what there is.
  const std::size_t kept = std::min(n, all.size());
  std::partial_sort(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(kept), all.end(), before);
  all.resize(kept);
  return all;
}

std::string ConnectionCounts::text(std::size_t n, Clock::time_point now) const {
  std::string out = "# connections opened to the broker by address: ADDRESS LAST-MINUTE TOTAL, most first\n";
  for (const Count& count : top(n, now))
    out += count.address + " " + std::to_string(count.last_minute) + " " + std::to_string(count.total) + "\n";
  return out;
}

}  // namespace hubsim
