// hubtest::script_token for the Windows build of the client's unit tables, which runs under Wine
// only: Wine starts a Linux program named by its path, so the token comes from the same script
// (hubsim/sas-token.sh, run by the host's bash) as in the Linux build. The connection string
// reaches it through the environment, as there.
#include "local_hub.h"

#include <windows.h>

#include <cstdlib>
#include <string>

namespace hubtest {

std::string script_token(const std::string& connection_string, long long expiry) {
  SetEnvironmentVariableA("IOTHUB_DEVICE_CONNECTION_STRING", connection_string.c_str());
  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  HANDLE read_end = nullptr, write_end = nullptr;
  std::string token;
  if (CreatePipe(&read_end, &write_end, &inherit, 0)) {
    SetHandleInformation(read_end, HANDLE_FLAG_INHERIT, 0);
    STARTUPINFOA start{};
    start.cb = sizeof start;
    start.dwFlags = STARTF_USESTDHANDLES;
    start.hStdOutput = write_end;
    start.hStdError = GetStdHandle(STD_ERROR_HANDLE);
    start.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    std::string command = "z:\\bin\\bash " HUBSIM_DIR "/sas-token.sh " + std::to_string(expiry);
    PROCESS_INFORMATION process{};
    if (CreateProcessA(nullptr, command.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &start, &process)) {
      CloseHandle(write_end);
      write_end = nullptr;
      char buffer[512];
      DWORD got = 0;
      while (ReadFile(read_end, buffer, sizeof buffer, &got, nullptr) && got > 0) token.append(buffer, got);
      WaitForSingleObject(process.hProcess, INFINITE);
      CloseHandle(process.hProcess);
      CloseHandle(process.hThread);
    }
    if (write_end != nullptr) CloseHandle(write_end);
    CloseHandle(read_end);
  }
  SetEnvironmentVariableA("IOTHUB_DEVICE_CONNECTION_STRING", nullptr);
  while (!token.empty() && (token.back() == '\n' || token.back() == '\r')) token.pop_back();
  return token;
}

}  // namespace hubtest
