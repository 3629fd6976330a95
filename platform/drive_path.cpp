/*
 * Rewrites a drive c: path to lie below a host folder; on Windows the path passes through
 * untouched.
 */
#include "drive_path.h"

#include <cstdlib>

std::string host_path(const char* path) {
#if defined(_WIN32)
  return path;
#else
  std::string text(path);
  const bool on_drive_c = text.size() >= 2 && (text[0] == 'c' || text[0] == 'C') && text[1] == ':';
  if (!on_drive_c) {
    return text;
  }
  const char* drive = std::getenv("DRIVE_C");
  if (drive == nullptr || *drive == '\0') {
    drive = std::getenv("HOME");
  }
  // With neither variable set, the current folder stands in.
  std::string mapped = drive != nullptr ? drive : ".";
  std::string rest = text.substr(2);
  for (char& c : rest) {
    if (c == '\\') {
      c = '/';
    }
  }
  // "c:a.txt" leaves "a.txt", which would otherwise fuse with the folder's name.
  if (rest.empty() || rest.front() != '/') {
    mapped += '/';
  }
  return mapped + rest;
#endif
}
