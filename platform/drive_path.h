// Maps the drive paths that the file programs use ("c:\\testfiles\\...") onto this host.
#pragma once

#include <string>

// On hosts without drive letters, a path on drive c: names a file below the folder given by the
// environment variable DRIVE_C (by default the user's home folder), with '/' between the names.
// Any other path is returned as it is.
std::string host_path(const char* path);
