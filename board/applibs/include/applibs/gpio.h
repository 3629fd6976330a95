// GPIO lines of the board. On the host an opened line is simulated; see the README for how its
// values can be traced.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef int GPIO_Id;

typedef uint8_t GPIO_Value_Type;
enum {
  GPIO_Value_Low = 0,
  GPIO_Value_High = 1,
};

typedef uint8_t GPIO_OutputMode_Type;
enum {
  GPIO_OutputMode_PushPull = 0,
  GPIO_OutputMode_OpenDrain = 1,
  GPIO_OutputMode_OpenSource = 2,
};

// Opens a GPIO line as an output driven to initialValue. Returns the line's descriptor, or -1 with
// errno set: EACCES when the application's manifest does not grant the line, EBUSY when it is
// already open, EINVAL for an unknown mode or value.
int GPIO_OpenAsOutput(GPIO_Id gpioId, GPIO_OutputMode_Type outputMode, GPIO_Value_Type initialValue);

// Drives an opened line. Returns 0, or -1 with errno set: EBADF for a descriptor that is not an
// opened line, EINVAL for an unknown value.
int GPIO_SetValue(int gpioFd, GPIO_Value_Type value);

#ifdef __cplusplus
}
#endif
