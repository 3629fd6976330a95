// Linked into every test program that starts a local hub. Run as root, the program moves into a
// network namespace of its own before main, with only a loopback interface (127.0.0.1 and ::1):
// its hubs listen on port 8883 there without meeting the hubs of test programs running beside it,
// and every process it starts (scripts, broker, clients) inherits the namespace. Otherwise (not
// root, or namespaces not allowed) it stays where it is, and CMake has made the hub tests take
// turns (see CMakeLists.txt).
#include <cerrno>
#include <cstdio>
#include <cstring>

#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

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

// Runs before main, while the program has a single thread: a namespace change affects only the
// thread that makes it.
const bool own_network = [] {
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
}();

}  // namespace
