// The addresses a host name resolves to, as numeric text, in the resolver's order (which on a
// standard Debian puts ::1 before 127.0.0.1 for localhost). Each is tried in turn.
#pragma once

#include <string>
#include <vector>

namespace hubclient {

// Empty when the name does not resolve; *why then says why.
std::vector<std::string> resolve_addresses(const std::string& host, int port, std::string* why);

}  // namespace hubclient
