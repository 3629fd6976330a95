/*
 * Computes the jittered reconnect delay from the failure count.
 */
#include "backoff.h"

#include <algorithm>

namespace hubclient {

std::int64_t backoff_delay_ms(int failures, std::mt19937& random) {
  // Clamping keeps the shift in range; 6 failures give 32000, capped to 30000.
  int doublings = std::clamp(failures - 1, 0, 10);
  std::int64_t ceiling = std::min(backoff_cap_ms, backoff_first_ms << doublings);
  std::uniform_int_distribution<std::int64_t> draw(ceiling / 2, ceiling);
  return draw(random);
}

}  // namespace hubclient
