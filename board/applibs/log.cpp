#include "applibs/log.h"

#include <cstdarg>
#include <cstdio>

// Standard error stands for the board's debug log: unbuffered, so entries show at once and keep
// their order with the program's own output.
void Log_Debug(const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  std::vfprintf(stderr, fmt, args);
  va_end(args);
}
