// The time of day as the hub is given it: the plugin reads the clock, the tables set it, and no
// part of the hub reads a clock of its own. Milliseconds since 1970 (UTC), shown the way the
// monitor shows a message's receivedTime.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <ctime>
#include <string>

namespace hubsim {

using WallTime = std::chrono::sys_time<std::chrono::milliseconds>;

// Whole seconds since 1970 (rounded down), as tokens and messages' expiries count.
inline std::int64_t seconds_of(WallTime time) {
  return std::chrono::floor<std::chrono::seconds>(time).time_since_epoch().count();
}

inline WallTime wall_time(std::int64_t seconds, std::int64_t milliseconds = 0) {
  return WallTime{std::chrono::milliseconds(seconds * 1000 + milliseconds)};
}

// "2026-12-18T17:45:03.120Z": UTC, ISO 8601 with milliseconds.
inline std::string utc_text(WallTime time) {
  const auto seconds = std::chrono::floor<std::chrono::seconds>(time);
  const auto millis = (time - seconds).count();
  const std::time_t whole = static_cast<std::time_t>(seconds.time_since_epoch().count());
  std::tm parts{};
  gmtime_r(&whole, &parts);
  char text[64];
  std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", parts.tm_year + 1900, parts.tm_mon + 1,
                parts.tm_mday, parts.tm_hour, parts.tm_min, parts.tm_sec, static_cast<int>(millis));
  return text;
}

// A time as utc_text writes it, read back; none for any other text.
inline std::optional<WallTime> utc_time(const std::string& text) {
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0, millis = 0;
  char zone = 0;
  if (std::sscanf(text.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d.%3d%c", &year, &month, &day, &hour, &minute, &second,
                  &millis, &zone) != 8)
    return std::nullopt;
  std::tm parts{};
  parts.tm_year = year - 1900;
  parts.tm_mon = month - 1;
  parts.tm_mday = day;
  parts.tm_hour = hour;
  parts.tm_min = minute;
  parts.tm_sec = second;
  const WallTime time = wall_time(static_cast<std::int64_t>(timegm(&parts)), millis);
  // Only the one form: a field out of range, or anything around it, comes back as other text.
  if (utc_text(time) != text) return std::nullopt;
  return time;
}

// "2026-12-18T18:45:03+01:00": the time of day on this machine's clock (its TZ), to the second, with
// its offset from UTC, as a teacher reads it against the clock on the wall.
inline std::string local_text(WallTime time) {
  const std::time_t whole = static_cast<std::time_t>(seconds_of(time));
  std::tm parts{};
  localtime_r(&whole, &parts);
  const long offset_minutes = parts.tm_gmtoff / 60;
  const long away = offset_minutes < 0 ? -offset_minutes : offset_minutes;
  char text[64];
  std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d%c%02ld:%02ld", parts.tm_year + 1900, parts.tm_mon + 1,
                parts.tm_mday, parts.tm_hour, parts.tm_min, parts.tm_sec, offset_minutes < 0 ? '-' : '+', away / 60,
                away % 60);
  return text;
}

}  // namespace hubsim
