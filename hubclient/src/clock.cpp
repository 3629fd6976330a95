/*
 * Reads the system's monotonic and wall clocks, with one set of functions for Windows and another
 * for other platforms. On Windows the numeric readings scale two shared helpers; elsewhere each
 * function calls clock_gettime itself. Monotonic values have an arbitrary zero, so they measure
 * intervals and must not be compared with wall values.
 */
#include "clock.h"

#include <cstdio>
#include <ctime>

#ifdef _WIN32
#include <windows.h>
#endif

namespace hubclient {

#ifdef _WIN32

namespace {

// The performance counter: monotonic, with sub-microsecond ticks on current Windows.
std::int64_t counter_in(std::int64_t units_per_second) {
  // The frequency is fixed at boot, so one query serves the whole process.
  static const std::int64_t frequency = [] {
    LARGE_INTEGER f{};
    QueryPerformanceFrequency(&f);
    return static_cast<std::int64_t>(f.QuadPart);
  }();
  LARGE_INTEGER now{};
  QueryPerformanceCounter(&now);
  std::int64_t ticks = now.QuadPart;
  // Whole seconds and the remainder are scaled apart, since ticks * units_per_second could
  // overflow after long uptime. At 10 MHz, 25000000 ticks in milliseconds give 2 * 1000 + 500 =
  // 2500.
  return ticks / frequency * units_per_second + ticks % frequency * units_per_second / frequency;
}

// 100-nanosecond intervals since 1601, as Windows counts wall time, made into Unix time.
std::int64_t wall_100ns() {
  FILETIME ft{};
  GetSystemTimePreciseAsFileTime(&ft);
  std::int64_t since_1601 = (static_cast<std::int64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
  return since_1601 - 116444736000000000LL;
}

}  // namespace

std::int64_t monotonic_ms() { return counter_in(1000); }

std::int64_t monotonic_us() { return counter_in(1000000); }

std::int64_t wall_seconds() { return wall_100ns() / 10000000; }

std::int64_t wall_ms() { return wall_100ns() / 10000; }

std::string wall_time_text() {
  std::time_t now = static_cast<std::time_t>(wall_seconds());
  tm parts{};
  gmtime_s(&parts, &now);
  char text[32];
  std::snprintf(text, sizeof text, "%02d:%02d:%02d", parts.tm_hour, parts.tm_min, parts.tm_sec);
  return text;
}

#else

std::int64_t monotonic_ms() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

std::int64_t monotonic_us() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::int64_t>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

std::int64_t wall_ms() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<std::int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

std::string wall_time_text() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  tm parts{};
  // The reentrant form fills a local tm, so threads share no static buffer.
  gmtime_r(&ts.tv_sec, &parts);
  char text[32];
  std::snprintf(text, sizeof text, "%02d:%02d:%02d", parts.tm_hour, parts.tm_min, parts.tm_sec);
  return text;
}

#endif

}  // namespace hubclient
