#include "manifest.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include <nlohmann/json.hpp>

#include "applibs/log.h"

namespace applibs {
namespace {

namespace fs = std::filesystem;

// $APPLIBS_MANIFEST, or app_manifest.json in the folder of the running executable (after links
// are followed: the build keeps each application in its own folder with its manifest).
fs::path manifest_path() {
  const char* chosen = std::getenv("APPLIBS_MANIFEST");
  if (chosen != nullptr && *chosen != '\0') {
    return chosen;
  }
  std::error_code error;
  const fs::path executable = fs::read_symlink("/proc/self/exe", error);
  return (error ? fs::path() : executable.parent_path()) / "app_manifest.json";
}

std::optional<nlohmann::json> read_manifest(const fs::path& path) {
  std::ifstream file(path);
  if (!file) {
    Log_Debug("applibs: cannot read the application manifest %s (%s); no capabilities granted\n", path.c_str(),
              std::strerror(errno));
    return std::nullopt;
  }
  try {
    return nlohmann::json::parse(file);
  } catch (const nlohmann::json::exception& error) {
    Log_Debug("applibs: the application manifest %s is not valid JSON (%s); no capabilities granted\n", path.c_str(),
              error.what());
    return std::nullopt;
  }
}

// The GPIO numbers listed under Capabilities.Gpio. Line names must have been resolved to numbers
// when the application was packaged, so anything else there makes the manifest malformed.
std::optional<std::vector<int>> granted_gpios(const nlohmann::json& manifest, const fs::path& path) {
  auto malformed = [&](const char* why) {
    Log_Debug("applibs: the application manifest %s is malformed (%s); no capabilities granted\n", path.c_str(), why);
    return std::nullopt;
  };
  if (!manifest.is_object()) return malformed("it is not a JSON object");
  const auto capabilities = manifest.find("Capabilities");
  if (capabilities == manifest.end()) return std::vector<int>{};
  if (!capabilities->is_object()) return malformed("Capabilities is not an object");
  const auto gpio = capabilities->find("Gpio");
  if (gpio == capabilities->end()) return std::vector<int>{};
  if (!gpio->is_array()) return malformed("Capabilities.Gpio is not an array");
  std::vector<int> numbers;
  for (const auto& entry : *gpio) {
    if (!entry.is_number_unsigned() ||
        entry.get<unsigned long long>() > static_cast<unsigned long long>(std::numeric_limits<int>::max())) {
      return malformed("Capabilities.Gpio holds something other than a GPIO number");
    }
    numbers.push_back(entry.get<int>());
  }
  return numbers;
}

}  // namespace

bool manifest_grants_gpio(int gpio) {
  const fs::path path = manifest_path();
  const auto manifest = read_manifest(path);
  if (!manifest) return false;
  const auto granted = granted_gpios(*manifest, path);
  return granted && std::find(granted->begin(), granted->end(), gpio) != granted->end();
}

}  // namespace applibs
