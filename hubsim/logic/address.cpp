#include "address.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <string>

namespace hubsim {

bool is_loopback_address(std::string_view address) {
  // inet_pton reads up to a NUL: "127.0.0.1\0..." is not the address it would see.
  if (address.empty() || address.find('\0') != std::string_view::npos) return false;
  const std::string text(address);
  in_addr v4{};
  if (inet_pton(AF_INET, text.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (inet_pton(AF_INET6, text.c_str(), &v6) != 1) return false;
  if (IN6_IS_ADDR_LOOPBACK(&v6)) return true;
  return IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127;
}

}  // namespace hubsim
