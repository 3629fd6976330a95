/* How a program stays open after its last output, the desktop drills (through keep_console_open)
   and the board application that idles alike. Plain C, so that the board's C programs use it too. */
#ifndef STAY_OPEN_H
#define STAY_OPEN_H

/* A program that stays open sleeps this long at a time, waking only to sleep again. */
#define STAY_OPEN_SLEEP_SECONDS 3600

/* A harness that runs the program and waits for it to stay open names, in this environment
   variable, a file descriptor open for writing: once its output is flushed, the program writes one
   byte there and closes it. Without the variable (or with a value that names no such descriptor)
   the program just stays open. */
#define STAY_OPEN_FD_VARIABLE "COURSE_OPEN_FD"

#ifdef __cplusplus
extern "C" {
#endif

/* Flushes standard output, says so where a harness waits for it, then sleeps for ever. */
#ifdef __cplusplus
[[noreturn]] void stay_open(void);
#else
_Noreturn void stay_open(void);
#endif

#ifdef __cplusplus
}
#endif

#endif
