// The broker's log as hubsim-log counts its new connections by address: the input is lines of the
// log, each read at a time one second after the last (a line "+N" moves the clock N seconds on
// instead), with a table kept small so that its bound is met often.
#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "connection_counts.h"
#include "fuzz_support.h"

namespace {

bool is_address_character(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == '.' || c == ':';
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string input = fuzz::text_of(data, size);
  constexpr std::size_t kept = 4;
  hubsim::ConnectionCounts counts(kept);
  auto now = hubsim::ConnectionCounts::Clock::time_point{} + std::chrono::hours(1);
  std::uint64_t opened = 0;
  for (std::size_t at = 0; at <= input.size();) {
    const std::size_t end = std::min(input.find('\n', at), input.size());
    const std::string_view line = std::string_view(input).substr(at, end - at);
    at = end + 1;
    if (line.size() > 1 && line.size() < 7 && line[0] == '+' &&
        line.substr(1).find_first_not_of("0123456789") == std::string_view::npos) {
      now += std::chrono::seconds(std::stoll(std::string(line.substr(1))));
      continue;
    }
    now += std::chrono::seconds(1);
    const auto address = hubsim::new_connection_address(line);
    const bool counted = counts.line(line, now);
    FUZZ_CHECK(counted == address.has_value(), line);
    if (!address) continue;
    ++opened;
    FUZZ_CHECK(!address->empty() && address->size() <= 45, *address);
    for (const char c : *address) FUZZ_CHECK(is_address_character(c), *address);
    FUZZ_CHECK(line.find(*address) != std::string_view::npos, line);
  }
  FUZZ_CHECK(counts.addresses() <= kept, "");
  std::uint64_t total = 0;
  for (const auto& count : counts.top(kept + 1, now)) {
    FUZZ_CHECK(count.last_minute <= count.total, count.address);
    total += count.total;
  }
  // An address that made way takes its count with it: never more than were opened.
  FUZZ_CHECK(total <= opened, "");
  const std::string text = counts.text(kept + 1, now);
  FUZZ_CHECK(text.find('\0') == std::string::npos, text);
  return 0;
}
