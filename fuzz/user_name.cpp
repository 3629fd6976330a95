// The MQTT user name a device logs in with, checked against the host and the device id it claims.
// The input is HOST '\n' DEVICE '\n' USER_NAME; without two newlines it is the user name alone, for
// host "localhost" and device "dev1". The hub's clock stands at 2023-11-14 (UTC).
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <string>

#include "fuzz_support.h"
#include "login.h"

namespace {

constexpr std::time_t now = 1700000000;

void check_version(const std::string& version) {
  const bool taken = hubsim::is_api_version(version, now);
  if (!taken) return;
  // A date (and "-preview") from the service's first version up to today; still good a year on.
  FUZZ_CHECK(version.size() == 10 || (version.size() == 18 && version.ends_with("-preview")), version);
  FUZZ_CHECK(version.substr(0, 10) >= "2016-02-03" && version.substr(0, 10) <= "2023-11-14", version);
  FUZZ_CHECK(hubsim::is_api_version(version, now + 365 * 24 * 3600), version);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string input = fuzz::text_of(data, size);
  std::string host = "localhost", device_id = "dev1", user_name = input;
  const std::size_t first = input.find('\n');
  const std::size_t second = first == std::string::npos ? std::string::npos : input.find('\n', first + 1);
  if (second != std::string::npos) {
    host = input.substr(0, first);
    device_id = input.substr(first + 1, second - first - 1);
    user_name = input.substr(second + 1);
  }

  std::string version = "(none)";
  const std::string problem = hubsim::check_user_name(user_name, host, device_id, &version, now);
  if (problem.empty()) {
    FUZZ_CHECK(user_name.starts_with(host + "/" + device_id + "/?"), user_name);
    FUZZ_CHECK(hubsim::is_api_version(version, now), version);
  } else {
    // The reason goes to the log: it shows what was sent only as printable ASCII.
    for (const unsigned char c : problem) FUZZ_CHECK(c >= 0x20 && c < 0x7F, problem);
  }
  // Without a version found, the one given stays as it was.
  if (version != "(none)") FUZZ_CHECK(user_name.find("api-version=" + version) != std::string::npos, version);
  check_version(version);
  check_version(user_name);
  return 0;
}
