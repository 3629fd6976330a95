#include "applibs/gpio.h"

#include <cerrno>
#include <fcntl.h>
#include <map>
#include <unistd.h>

#include "manifest.h"
#include "trace.h"

namespace {

// Opened lines by descriptor. Each descriptor is a real one (of /dev/null), so it is unique in the
// process and cannot be confused with a file the application opens.
std::map<int, GPIO_Id>& opened_lines() {
  static std::map<int, GPIO_Id> lines;
  return lines;
}

bool is_open(GPIO_Id gpio) {
  for (const auto& [fd, line] : opened_lines()) {
    if (line == gpio) return true;
  }
  return false;
}

int fail(int error) {
  errno = error;
  return -1;
}

}  // namespace

int GPIO_OpenAsOutput(GPIO_Id gpioId, GPIO_OutputMode_Type outputMode, GPIO_Value_Type initialValue) {
  if (outputMode > GPIO_OutputMode_OpenSource || initialValue > GPIO_Value_High) return fail(EINVAL);
  if (!applibs::manifest_grants_gpio(gpioId)) return fail(EACCES);
  if (is_open(gpioId)) return fail(EBUSY);
  const int fd = open("/dev/null", O_RDWR | O_CLOEXEC);
  if (fd < 0) return -1;
  opened_lines()[fd] = gpioId;
  applibs::trace_gpio_value(gpioId, initialValue);
  return fd;
}

int GPIO_SetValue(int gpioFd, GPIO_Value_Type value) {
  const auto line = opened_lines().find(gpioFd);
  if (line == opened_lines().end()) return fail(EBADF);
  if (value > GPIO_Value_High) return fail(EINVAL);
  applibs::trace_gpio_value(line->second, value);
  return 0;
}
