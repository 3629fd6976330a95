// Linked into every test program that starts a local hub. Its hubs listen on port 8883 of the
// loopback, which test programs running side by side must not share:
// - Run as root, the program moves into a network namespace of its own before main, with only a
//   loopback interface (127.0.0.1 and ::1): its hubs listen on port 8883 there, and every process
//   it starts (scripts, broker, clients) inherits the namespace.
// - Otherwise (not root, namespaces not allowed) it takes a port of its own, held through a lock
//   file, and runs itself again with hub_port_shim.c preloaded, which moves every use of port 8883
//   in it and in every process it starts to that port (HUB_TEST_PORT).
// - Where neither is possible it takes turns on the machine's port 8883 with every other hub test
//   program: a file lock held while the program runs its tests covers the ctest runs that go side
//   by side (./check runs several test presets at once).
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include <arpa/inet.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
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

// Whether nothing listens or is bound on PORT of 127.0.0.1 and of ::1 (where this machine has IPv6).
bool port_free_on_loopback(int port) {
  for (const int family : {AF_INET, AF_INET6}) {
    const int fd = socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) continue;
    const int yes = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);  // as the broker binds
    sockaddr_storage where{};
    socklen_t size = 0;
    if (family == AF_INET) {
      auto* v4 = reinterpret_cast<sockaddr_in*>(&where);
      v4->sin_family = AF_INET;
      v4->sin_port = htons(static_cast<uint16_t>(port));
      v4->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      size = sizeof *v4;
    } else {
      auto* v6 = reinterpret_cast<sockaddr_in6*>(&where);
      v6->sin6_family = AF_INET6;
      v6->sin6_port = htons(static_cast<uint16_t>(port));
      v6->sin6_addr = in6addr_loopback;
      size = sizeof *v6;
    }
    const bool taken = bind(fd, reinterpret_cast<sockaddr*>(&where), size) != 0 && errno == EADDRINUSE;
    close(fd);
    if (taken) return false;
  }
  return true;
}

// The ports the hub test programs take for their own, below the range the system gives out for
// outgoing connections (32768 and up), so that no client's own end can be on one of them.
constexpr int first_own_port = 18800;
constexpr int own_ports = 400;

// Takes a free port of the range: its lock file is locked by this process (the descriptor stays
// open and is inherited by the program run again; unlocked when the program ends). Gives the port
// and the descriptor, or -1.
std::pair<int, int> take_own_port() {
  for (int tried = 0; tried < own_ports; ++tried) {
    const int port = first_own_port + (static_cast<int>(getpid()) + tried) % own_ports;
    const std::string lock = "/tmp/course-hub-tests-port-" + std::to_string(port) + ".lock";
    const int fd = open(lock.c_str(), O_RDONLY | O_CREAT, 0644);  // another user's can be locked too
    if (fd < 0) continue;
    // The port of the service API goes with it, 400 above (hub_port_shim.c): both must be free.
    if (flock(fd, LOCK_EX | LOCK_NB) == 0 && port_free_on_loopback(port) && port_free_on_loopback(port + own_ports))
      return {port, fd};
    close(fd);
  }
  return {-1, -1};
}

// This program's own arguments, as it was started.
std::vector<std::string> own_arguments() {
  std::ifstream file("/proc/self/cmdline", std::ios::binary);
  const std::string all((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  std::vector<std::string> arguments;
  for (std::size_t at = 0; at < all.size();) {
    const std::size_t end = all.find('\0', at);
    arguments.push_back(all.substr(at, end == std::string::npos ? std::string::npos : end - at));
    if (end == std::string::npos) break;
    at = end + 1;
  }
  return arguments;
}

// Runs this program again with the shim preloaded and a port of its own, or returns when it cannot.
void again_on_own_port() {
  const auto [port, lock] = take_own_port();
  if (port < 0) {
    std::fprintf(stderr, "hub tests: no free port of their own in %d-%d; taking turns on port 8883\n",
                 first_own_port, first_own_port + own_ports - 1);
    return;
  }
  const std::vector<std::string> arguments = own_arguments();
  if (arguments.empty()) {
    close(lock);
    return;
  }
  // What the environment held, for a run again that fails.
  const auto held = [](const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr ? std::optional<std::string>(value) : std::nullopt;
  };
  const std::optional<std::string> preloaded = held("LD_PRELOAD");
  const std::optional<std::string> asan_options = held("ASAN_OPTIONS");
  std::string preload = HUB_PORT_SHIM;
  if (preloaded && !preloaded->empty()) preload += ":" + *preloaded;
  // The sanitizer runtime wants to be the first library loaded; for the shim the order does not
  // matter.
  setenv("LD_PRELOAD", preload.c_str(), 1);
  setenv("ASAN_OPTIONS", (asan_options.value_or("") + ":verify_asan_link_order=0").c_str(), 1);
  setenv("HUB_TEST_PORT", std::to_string(port).c_str(), 1);
  setenv("HUB_TEST_PORT_LOCK", std::to_string(lock).c_str(), 1);
  std::vector<char*> argv;
  for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);
  execv("/proc/self/exe", argv.data());
  std::fprintf(stderr, "hub tests: cannot run again on a port of their own (%s); taking turns on port 8883\n",
               std::strerror(errno));
  for (const auto& [name, value] : {std::pair{"LD_PRELOAD", preloaded}, std::pair{"ASAN_OPTIONS", asan_options}}) {
    if (value) {
      setenv(name, value->c_str(), 1);
    } else {
      unsetenv(name);
    }
  }
  unsetenv("HUB_TEST_PORT");
  unsetenv("HUB_TEST_PORT_LOCK");
  close(lock);
}

// Whether this program runs on a port of its own: started again by again_on_own_port, with the shim
// loaded.
bool on_own_port() {
  const char* port = std::getenv("HUB_TEST_PORT");
  if (port == nullptr) return false;
  if (dlsym(RTLD_DEFAULT, "course_hub_port_shim") == nullptr) {
    std::fprintf(stderr, "hub tests: HUB_TEST_PORT is set but the port shim is not loaded; taking turns on port 8883\n");
    unsetenv("HUB_TEST_PORT");
    return false;
  }
  // The port's lock stays with this program, not with the processes it starts.
  if (const char* lock = std::getenv("HUB_TEST_PORT_LOCK")) {
    fcntl(std::atoi(lock), F_SETFD, FD_CLOEXEC);
    unsetenv("HUB_TEST_PORT_LOCK");
  }
  return true;
}

// Runs before main, while the program has a single thread: a namespace change affects only the
// thread that makes it, and the program can still be run again.
bool apart_from_other_hub_tests() {
  if (into_own_network()) return true;
  if (on_own_port()) return true;
  again_on_own_port();  // returns only when it could not
  return false;
}
const bool apart = apart_from_other_hub_tests();

struct TurnOnThePort : testing::Environment {
  void SetUp() override {
    if (!apart) take_turn_on_the_port();
  }
};
testing::Environment* const turn_on_the_port = testing::AddGlobalTestEnvironment(new TurnOnThePort);

}  // namespace
