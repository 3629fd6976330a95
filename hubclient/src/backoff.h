// Delay before the next connection attempt: exponential from 1 s, capped at 30 s, with jitter
// (each delay drawn between half and all of its exponential value), so that many devices cut off
// together do not come back together.
#pragma once

#include <cstdint>
#include <random>

namespace hubclient {

constexpr std::int64_t backoff_first_ms = 1000;
constexpr std::int64_t backoff_cap_ms = 30000;

// failures: attempts failed in a row so far (at least 1).
std::int64_t backoff_delay_ms(int failures, std::mt19937& random);

}  // namespace hubclient
