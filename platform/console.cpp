/*
 * Hands waiting over to stay_open and chooses the handling of bound violations by platform.
 */
#include "console.h"

#include <cstdint>

#include "stay_open.h"

#if defined(_WIN32)
#include <cstdlib>
#endif

void keep_console_open() { stay_open(); }

#if defined(_WIN32)
// Returning normally is what lets the refused call give back its error.
static void report_and_continue(const wchar_t*, const wchar_t*, const wchar_t*, unsigned int, uintptr_t) {}

void survive_bound_violations() { _set_invalid_parameter_handler(report_and_continue); }
#else
void survive_bound_violations() {}
#endif
