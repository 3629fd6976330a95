/*
 * Reads one line without its newline; an unopened file leaves it empty.
 */
#include "password_file.h"

#include <fstream>

namespace hubsim {

std::string read_password_file(const std::string& path) {
  std::ifstream file(path);
  std::string line;
  std::getline(file, line);
  return line;
}

}  // namespace hubsim
