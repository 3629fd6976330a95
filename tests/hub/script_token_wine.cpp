// hubtest::script_token for the Windows build of the client's unit tables, which runs under Wine
// only: Wine starts a Linux program named by its path, so the token comes from the same script
// (hubsim/sas-token.sh, run by the host's bash) as in the Linux build. The connection string
// reaches it through the environment, as there. Wine does not hand a Windows pipe to a Linux
// program as its standard output, so the script writes to a file, read back through drive z:.
#include "local_hub.h"

#include <windows.h>

#include <cstdio>
#include <string>

namespace hubtest {

std::string script_token(const std::string& connection_string, long long expiry) {
  const std::string file = "/tmp/hubclient-unit-token-" + std::to_string(GetCurrentProcessId()) + ".txt";
  SetEnvironmentVariableA("IOTHUB_DEVICE_CONNECTION_STRING", connection_string.c_str());
  // The script writes beside the file and renames it when done: Wine's handle of a Linux process
  // is not waited on, so the file's appearance tells that the script has finished.
  std::string command = "z:\\bin\\bash -c \"'" HUBSIM_DIR "/sas-token.sh' " + std::to_string(expiry) + " > '" + file +
                        ".part'; mv '" + file + ".part' '" + file + "'\"";
  // No console and no handle of this program's: nothing the script leaves running may hold this
  // program's output open after it ends (ctest waits for that).
  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  HANDLE nowhere = CreateFileA("NUL", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                               OPEN_EXISTING, 0, nullptr);
  STARTUPINFOA start{};
  start.cb = sizeof start;
  start.dwFlags = STARTF_USESTDHANDLES;
  start.hStdInput = start.hStdOutput = start.hStdError = nowhere;
  PROCESS_INFORMATION process{};
  std::string token;
  if (CreateProcessA(nullptr, command.data(), nullptr, nullptr, TRUE, DETACHED_PROCESS, nullptr, nullptr, &start,
                     &process)) {
    CloseHandle(process.hProcess);
    CloseHandle(process.hThread);
    const std::string windows_path = "z:" + file;
    for (int waited_ms = 0; waited_ms < 20000 && GetFileAttributesA(windows_path.c_str()) == INVALID_FILE_ATTRIBUTES;
         waited_ms += 10) {
      Sleep(10);
    }
    if (std::FILE* in = std::fopen(windows_path.c_str(), "rb")) {
      char buffer[512];
      for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, in)) > 0;) token.append(buffer, n);
      std::fclose(in);
    }
    DeleteFileA(windows_path.c_str());
  }
  if (nowhere != INVALID_HANDLE_VALUE) CloseHandle(nowhere);
  SetEnvironmentVariableA("IOTHUB_DEVICE_CONNECTION_STRING", nullptr);
  while (!token.empty() && (token.back() == '\n' || token.back() == '\r')) token.pop_back();
  return token;
}

}  // namespace hubtest
