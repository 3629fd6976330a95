// The board's debug log. On the host the debug log is standard error.
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

// Writes one entry to the debug log, formatted as printf formats.
void Log_Debug(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

#ifdef __cplusplus
}
#endif
