// Blinks the LED on GPIO line 8: one second low, one second high, forever.
#include <errno.h>
#include <string.h>
#include <time.h>

#include <applibs/gpio.h>
#include <applibs/log.h>

// Where this project's board samples are published.
#define SAMPLES_ADDRESS "https://code.example.org/course-programs/board-samples"

int main(void) {
  Log_Debug("\nVisit " SAMPLES_ADDRESS " for extensible samples to use as a starting point for full applications.\n");

  int gpioFd = GPIO_OpenAsOutput(8, GPIO_OutputMode_PushPull, GPIO_Value_High);
  if (gpioFd < 0) {
    Log_Debug("Error opening GPIO: %s (%d). Check that app_manifest.json includes the GPIO used.\n", strerror(errno),
              errno);
    return 1;
  }

  const struct timespec halfPeriod = {.tv_sec = 1, .tv_nsec = 0};
  for (;;) {
    GPIO_SetValue(gpioFd, GPIO_Value_Low);
    nanosleep(&halfPeriod, NULL);
    GPIO_SetValue(gpioFd, GPIO_Value_High);
    nanosleep(&halfPeriod, NULL);
  }
}
