#pragma once
// The monitor's password, shared by the broker plugin and the monitor through a file of the hub's
// state folder (mode 0600), never through a command line.
#include <string>

namespace hubsim {

// The file's first line; empty when it cannot be read.
std::string read_password_file(const std::string& path);

}  // namespace hubsim
