// Linked into every test program that starts a local hub. Run as root, the program moves into a
// network namespace of its own before main, with only a loopback interface (127.0.0.1 and ::1):
// its hubs listen on port 8883 there without meeting the hubs of test programs running beside it,
// and every process it starts (scripts, broker, clients) inherits the namespace. Otherwise (not
// root, or namespaces not allowed) it stays where it is and takes turns on the machine's port 8883
// with every other hub test program: CMake's lock covers one ctest run, a file lock held while the
// program runs its tests covers the runs that go side by side (./check runs two test presets at once).
#include <cerrno>
#include <cstdio>
#include <cstring>

#include <fcntl.h>
#include <net/if.h>
#include <sys/file.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace {

bool bring_loopback_up() {
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  ifreq request{};
  std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
  bool up = ioctl(fd, SIOCGIFFLAGS, &request) == 0;
  if (up) {
    request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP | IFF_RUNNING);
    up = ioctl(fd, SIOCSIFFLAGS, &request) == 0;
  }
  close(fd);
  return up;
}

// Waits until no other hub test program of this machine's network holds the port. The lock is
// released when the program ends, however it ends. (Not taken for listing the tests.)
void take_turn_on_the_port() {
  const int fd = open("/tmp/course-hub-tests-8883.lock", O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) {
    std::fprintf(stderr, "hub tests: cannot open the lock of port 8883 (%s); going on without it\n",
                 std::strerror(errno));
    return;
  }
  if (flock(fd, LOCK_EX | LOCK_NB) == 0) return;
  std::fprintf(stderr, "hub tests: waiting for another test program's turn on port 8883 to end\n");
  while (flock(fd, LOCK_EX) != 0 && errno == EINTR) {
  }
}

bool into_own_network() {
  if (geteuid() != 0) return false;
  if (unshare(CLONE_NEWNET) != 0) {
    std::fprintf(stderr, "hub tests: no network namespace of their own (%s); using the machine's\n",
                 std::strerror(errno));
    return false;
  }
  if (!bring_loopback_up()) {
    std::fprintf(stderr, "hub tests: cannot bring the loopback interface up in the new network namespace\n");
    return false;
  }
  return true;
}

// Runs before main, while the program has a single thread: a namespace change affects only the
// thread that makes it.
const bool own_network = into_own_network();

struct TurnOnThePort : testing::Environment {
  void SetUp() override {
    if (!own_network) take_turn_on_the_port();
  }
};
testing::Environment* const turn_on_the_port = testing::AddGlobalTestEnvironment(new TurnOnThePort);

}  // namespace
