#include "telemetry_limit.h"

namespace hubsim {

std::optional<std::size_t> parse_limit(std::string_view text, std::size_t low, std::size_t high) {
  // At most as many digits as `high` has: no text can overflow on its way to a value.
  if (text.empty() || text.size() > std::to_string(high).size()) return std::nullopt;
  std::size_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::size_t>(c - '0');
  }
  if (value < low || value > high) return std::nullopt;
  return value;
}

bool TelemetryLimit::admit(const std::string& device_id, Clock::time_point now) {
  Window& window = windows_[device_id];
  // A clock that seems to go back (it never does; a table might) opens a window too.
  if (window.count == 0 || now - window.opened >= std::chrono::seconds(1) || now < window.opened) {
    window.opened = now;
    window.count = 0;
  }
  if (window.count <= limit_) ++window.count;
  return window.count <= limit_;
}

}  // namespace hubsim
