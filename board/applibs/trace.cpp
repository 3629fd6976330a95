#include "trace.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <unistd.h>

#include "applibs/log.h"

namespace applibs {

void trace_gpio_value(int gpio, int value) {
  const char* path = std::getenv("APPLIBS_GPIO_TRACE");
  if (path == nullptr || *path == '\0') return;

  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  const long long milliseconds = static_cast<long long>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
  char line[64];
  const int length = std::snprintf(line, sizeof line, "%lld %d %d\n", milliseconds, gpio, value);

  // One unbuffered append per value: a reader never sees half a line, and the caller's errno is
  // left as it was.
  const int saved_errno = errno;
  const int fd = open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0 || write(fd, line, static_cast<size_t>(length)) != length) {
    Log_Debug("applibs: cannot write the GPIO trace %s: %s\n", path, std::strerror(errno));
  }
  if (fd >= 0) close(fd);
  errno = saved_errno;
}

}  // namespace applibs
