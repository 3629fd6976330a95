#include "address_list.h"

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <netdb.h>
#include <sys/socket.h>
#endif

#include <algorithm>

namespace hubclient {

namespace {

// Winsock must be started before its first call in a process, and stopped as often as started.
// libmosquitto starts it too (mosquitto_lib_init); the look-up does not rely on that.
struct NetworkInUse {
#ifdef _WIN32
  bool started = false;
  NetworkInUse() {
    WSADATA data{};
    started = WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }
  ~NetworkInUse() {
    if (started) WSACleanup();
  }
#endif
};

}  // namespace

std::vector<std::string> resolve_addresses(const std::string& host, int port, std::string* why) {
  [[maybe_unused]] NetworkInUse network;
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  int rc = getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found);
  if (rc != 0) {
    *why = gai_strerror(rc);
    return {};
  }
  std::vector<std::string> addresses;
  for (addrinfo* a = found; a != nullptr; a = a->ai_next) {
    char text[NI_MAXHOST];
    if (getnameinfo(a->ai_addr, a->ai_addrlen, text, sizeof text, nullptr, 0, NI_NUMERICHOST) != 0) continue;
    if (std::find(addresses.begin(), addresses.end(), text) == addresses.end()) addresses.emplace_back(text);
  }
  freeaddrinfo(found);
  if (addresses.empty()) *why = "no usable address";
  return addresses;
}

}  // namespace hubclient
