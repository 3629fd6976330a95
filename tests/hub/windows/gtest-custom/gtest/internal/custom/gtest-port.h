// GoogleTest's own place for a port's settings (its gtest-port.h includes this file by this name),
// found before Debian's empty copy for the Windows build of the unit tables.
// GoogleTest's Notification waits on std::mutex and std::condition_variable, which the mingw-w64
// compiler's win32 thread flavour lacks (GCC 12); this one polls an atomic flag instead. GoogleTest
// uses it only in tests of its own threads, which the unit tables do not run.
#ifndef COURSE_GTEST_CUSTOM_PORT_H
#define COURSE_GTEST_CUSTOM_PORT_H

#include <atomic>
#include <chrono>
#include <thread>

#define GTEST_HAS_NOTIFICATION_ 1

namespace testing::internal {

class Notification {
 public:
  void Notify() { notified_ = true; }
  void WaitForNotification() {
    while (!notified_) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }

 private:
  std::atomic<bool> notified_{false};
};

}  // namespace testing::internal

#endif
