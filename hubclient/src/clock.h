// The one source of time for every timer of the client (connect time-out, back-off, republish,
// message time-out, token renewal). Tests that must watch minutes of timers run the program
// under `faketime -f '+0 xN'`, which speeds up CLOCK_MONOTONIC and the wall clock alike.
#pragma once

#include <cstdint>
#include <string>

namespace hubclient {

// Milliseconds on CLOCK_MONOTONIC (Windows: the performance counter).
std::int64_t monotonic_ms();

// Microseconds on CLOCK_MONOTONIC (DoWork's own short wait).
std::int64_t monotonic_us();

// Milliseconds since 1970 (how long a token has left).
std::int64_t wall_ms();

// Wall time as "HH:MM:SS" UTC, for trace lines.
std::string wall_time_text();

}  // namespace hubclient
