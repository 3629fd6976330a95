/*
 * Turns printf-style calls into single lines with the "hubsim: " prefix and hands each to the
 * current sink. Lines caused by a device pass a shared limiter first, before any formatting, and
 * those it holds back surface later as summaries. Sink and limiter are state of the whole process,
 * so a sink set once serves every later call.
 */
#include "hub_log.h"

#include <cstdarg>
#include <cstdio>
#include <vector>

#include "log_limit.h"

namespace hubsim {

namespace {

void to_standard_error(LogLevel, const std::string& line) { std::fprintf(stderr, "%s\n", line.c_str()); }

LogSink current_sink = to_standard_error;
LogLimiter limiter;

std::string formatted(const char* format, std::va_list arguments) {
  // Measuring the text uses up the first argument list, so the second pass needs its own copy,
  // taken beforehand.
  std::va_list again;
  va_copy(again, arguments);
  const int size = std::vsnprintf(nullptr, 0, format, arguments);
  std::string line = "hubsim: ";
  if (size > 0) {
    // One byte more than the text, for the terminator vsnprintf writes: "%d ms" with 25 measures
    // 5, takes 6 and appends 5.
    std::vector<char> text(static_cast<std::size_t>(size) + 1);
    std::vsnprintf(text.data(), text.size(), format, again);
    line.append(text.data(), static_cast<std::size_t>(size));
  }
  va_end(again);
  return line;
}

}  // namespace

void set_log_sink(LogSink sink) { current_sink = sink != nullptr ? sink : to_standard_error; }

void log(LogLevel level, const char* format, ...) {
  std::va_list arguments;
  va_start(arguments, format);
  const std::string line = formatted(format, arguments);
  va_end(arguments);
  current_sink(level, line);
}

void log_device(const std::string& device_id, const char* reason, LogLevel level, const char* format, ...) {
  if (!limiter.admit(device_id, reason, LogLimiter::Clock::now())) return;
  std::va_list arguments;
  va_start(arguments, format);
  const std::string line = formatted(format, arguments);
  va_end(arguments);
  current_sink(level, line);
}

void log_summaries() {
  for (const std::string& summary : limiter.summaries(LogLimiter::Clock::now()))
    current_sink(LogLevel::notice, "hubsim: " + summary);
}

void reset_log_limits() { limiter = LogLimiter(); }

}  // namespace hubsim
