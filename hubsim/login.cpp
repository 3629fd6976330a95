#include "login.h"

#include <algorithm>
#include <array>
#include <string_view>

#include "url.h"

namespace hubsim {

namespace {

// The service's published (generally available) API versions; a login with any other is refused.
constexpr std::array<std::string_view, 10> api_versions = {
    "2016-02-03", "2016-11-14", "2017-06-30", "2018-01-26", "2018-04-01",
    "2018-06-30", "2019-03-30", "2020-03-13", "2020-09-30", "2021-04-12",
};

// "name=value" with a non-empty name; the value may be empty.
bool is_parameter(std::string_view text) {
  const std::size_t equals = text.find('=');
  return equals != std::string_view::npos && equals > 0;
}

// For the log line: the version as sent, with anything but printable ASCII shown as \xHH.
std::string printable(std::string_view text) {
  return escape_bytes(
      text, [](unsigned char c) { return c >= 0x20 && c < 0x7F && c != '\\'; }, "\\x");
}

}  // namespace

std::string check_user_name(const std::string& user_name, const std::string& host, const std::string& device_id) {
  const std::string prefix = host + "/" + device_id + "/?";
  if (!user_name.starts_with(prefix)) return "user name is not for this host and device";
  std::string_view query(user_name);
  query.remove_prefix(prefix.size());
  bool version_seen = false;
  std::string version;
  while (true) {
    const std::size_t end = query.find('&');
    const std::string_view parameter = query.substr(0, end);
    if (!is_parameter(parameter)) return "user name has a malformed query parameter";
    const std::string_view name = parameter.substr(0, parameter.find('='));
    if (name == "api-version") {
      if (version_seen) return "user name names the api-version twice";
      version_seen = true;
      version = parameter.substr(name.size() + 1);
    }
    if (end == std::string_view::npos) break;
    query.remove_prefix(end + 1);
  }
  if (!version_seen) return "user name has no api-version";
  if (std::find(api_versions.begin(), api_versions.end(), version) == api_versions.end()) {
    return "unsupported api-version '" + printable(version) + "'";
  }
  return "";
}

}  // namespace hubsim
