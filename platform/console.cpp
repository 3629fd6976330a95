#include "console.h"

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <thread>

#if defined(_WIN32)
#include <cstdlib>
#endif

void keep_console_open() {
  // Without the flush a last line with no line end would never reach a terminal or pipe.
  std::fflush(stdout);
  for (;;) {
    std::this_thread::sleep_for(std::chrono::hours(1));
  }
}

#if defined(_WIN32)
static void report_and_continue(const wchar_t*, const wchar_t*, const wchar_t*, unsigned int, uintptr_t) {}

void survive_bound_violations() { _set_invalid_parameter_handler(report_and_continue); }
#else
void survive_bound_violations() {}
#endif
