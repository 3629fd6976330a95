// Where the hub's lines go: the broker's log in the plugin, a test's own sink in the tables and
// the fuzz targets, which run the hub's logic without a broker.
#pragma once

#include <string>

namespace hubsim {

enum class LogLevel { notice, warning, error };

using LogSink = void (*)(LogLevel level, const std::string& line);

// Every line from now on goes to this sink (the default writes to standard error).
void set_log_sink(LogSink sink);

// One line, "hubsim: " and the text formatted as printf does.
void log(LogLevel level, const char* format, ...) __attribute__((format(printf, 2, 3)));

// A line that a device caused (a refusal, a request dropped, a login): of each device's lines with
// one reason, the first of a minute is written in full and the rest are counted (LogLimiter), so
// that no device can grow the log without bound.
void log_device(const std::string& device_id, const char* reason, LogLevel level, const char* format, ...)
    __attribute__((format(printf, 4, 5)));

// Writes the counts of the intervals that have ended (the plugin's tick calls it).
void log_summaries();

// Forgets every count (a table that starts again).
void reset_log_limits();

}  // namespace hubsim
