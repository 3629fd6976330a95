#include "registry.h"

#include <fstream>
#include <sstream>
#include <sys/stat.h>

#include <course_device_id.h>
#include <nlohmann/json.hpp>

#include "hub_log.h"
#include "json_input.h"

namespace hubsim {

namespace {

// {"devices": {"ID": {"key": "...", "enabled": true}}}: a whole class's devices at most.
constexpr JsonRules registry_rules{64 * 1024 * 1024, 3, false};

}  // namespace

std::map<std::string, Device> parse_registry(const std::string& text) {
  std::map<std::string, Device> devices;
  const JsonInput input = parse_json(text, registry_rules);
  // The tests run left to right: the members are looked at only once there is a value and it is an
  // object.
  if (!input.value || !input.value->is_object() || !input.value->contains("devices") ||
      !(*input.value)["devices"].is_object()) {
    log(LogLevel::warning, "registry is not valid (%s); no device is admitted",
        input.value ? "no object of devices" : input.problem.c_str());
    return devices;
  }
  std::size_t left_out = 0;
  for (const auto& [id, entry] : (*input.value)["devices"].items()) {
    // An entry the scripts would not write is left out (and so refused), not guessed at.
    if (!course::is_device_id(id) || !entry.is_object() || !entry.contains("key") || !entry["key"].is_string() ||
        (entry.contains("enabled") && !entry["enabled"].is_boolean())) {
      ++left_out;
      continue;
    }
    Device device;
    device.key = entry["key"].get<std::string>();
    // A missing "enabled" counts as true; a value of another type was left out above, so get<bool>
    // cannot throw here.
    device.enabled = !entry.contains("enabled") || entry["enabled"].get<bool>();
    devices[id] = device;
  }
  if (left_out > 0) log(LogLevel::warning, "registry: %zu malformed entries left out", left_out);
  return devices;
}

void refresh(Registry& registry) {
  struct stat status {};
  // The stat comes before the read on purpose: if the file is replaced in between, the older
  // stamps are stored, the next call sees a difference and reads again.
  if (stat(registry.path.c_str(), &status) != 0) {
    // (Looked at many times a second while it is missing: only the first look changes anything.)
    if (!registry.devices.empty() || registry.size != -1) ++registry.reads;
    registry.devices.clear();
    // No real file has size -1, so whatever appears at the path later differs from this and is
    // read.
    registry.size = -1;
    return;
  }
  // The change time too: a registry made readable again (chmod) has the same contents and mtime.
  if (status.st_ino == registry.inode && status.st_size == registry.size &&
      status.st_mtim.tv_sec == registry.modified.tv_sec && status.st_mtim.tv_nsec == registry.modified.tv_nsec &&
      status.st_ctim.tv_sec == registry.changed.tv_sec && status.st_ctim.tv_nsec == registry.changed.tv_nsec) {
    return;
  }
  std::ifstream file(registry.path);
  std::ostringstream text;
  // Streaming a buffer that yields no characters sets the fail bit, which is how an empty file
  // also ends up in this branch.
  if (!file || !(text << file.rdbuf())) {
    // Unreadable (or empty): no device now, and read again next time.
    if (!registry.devices.empty() || registry.size != -1) ++registry.reads;
    registry.devices.clear();
    registry.size = -1;
    return;
  }
  ++registry.reads;
  try {
    registry.devices = parse_registry(text.str());
  } catch (const std::exception& error) {
    log(LogLevel::warning, "registry cannot be read (%s); no device is admitted", error.what());
    registry.devices.clear();
  }
  // Stored for malformed text too, so a bad registry is parsed and logged once, not at every look,
  // until the file changes.
  registry.changed = status.st_ctim;
  registry.inode = status.st_ino;
  registry.size = status.st_size;
  registry.modified = status.st_mtim;
}

// A disabled device is returned as well, with enabled false, so the caller has to test that flag.
// The result is a copy and outlives a refresh that replaces the map.
std::optional<Device> find_device(const Registry& registry, const std::string& id) {
  const auto found = registry.devices.find(id);
  if (found == registry.devices.end()) return std::nullopt;
  return found->second;
}

}  // namespace hubsim
