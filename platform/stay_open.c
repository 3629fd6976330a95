#include "stay_open.h"

#include <stdio.h>

#if defined(_WIN32)
#include <windows.h>

/* A Windows program has no descriptor of its own to write to: under Wine a harness can only watch
   its output fall silent. */
static void tell_harness(void) {}

static void sleep_once(void) { Sleep(STAY_OPEN_SLEEP_SECONDS * 1000u); }

#else
#include <errno.h>
#include <limits.h>
#include <signal.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

/* The descriptor the harness named, or -1. Standard input, output and error are never it: a byte
   there would be part of the program's own input or output. */
static int harness_descriptor(void) {
  const char* text = getenv(STAY_OPEN_FD_VARIABLE);
  if (text == NULL || *text < '0' || *text > '9') return -1;
  char* end = NULL;
  errno = 0;
  const long number = strtol(text, &end, 10);
  if (errno != 0 || *end != '\0' || number <= 2 || number > INT_MAX) return -1;
  return (int)number;
}

static void tell_harness(void) {
  const int descriptor = harness_descriptor();
  if (descriptor < 0) return;
  /* A harness that has gone away must not end the program: it only sleeps from here on. */
  signal(SIGPIPE, SIG_IGN);
  const char word = 'o';
  while (write(descriptor, &word, 1) < 0 && errno == EINTR) {
  }
  close(descriptor);
}

static void sleep_once(void) {
  const struct timespec period = {STAY_OPEN_SLEEP_SECONDS, 0};
  nanosleep(&period, NULL);
}
#endif

void stay_open(void) {
  /* Without the flush a last line with no line end would never reach a terminal or pipe. */
  fflush(stdout);
  tell_harness();
  for (;;) sleep_once();
}
