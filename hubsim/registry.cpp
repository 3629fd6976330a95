#include "registry.h"

#include <fstream>
#include <sstream>
#include <sys/stat.h>

#include <mosquitto.h>
#include <mosquitto_broker.h>
#include <nlohmann/json.hpp>

namespace hubsim {

namespace {

std::map<std::string, Device> parse(const std::string& text) {
  std::map<std::string, Device> devices;
  const nlohmann::json document = nlohmann::json::parse(text, nullptr, false);
  if (document.is_discarded() || !document.is_object() || !document.contains("devices") ||
      !document["devices"].is_object()) {
    mosquitto_log_printf(MOSQ_LOG_WARNING, "hubsim: registry is not valid; no device is admitted");
    return devices;
  }
  for (const auto& [id, entry] : document["devices"].items()) {
    if (!entry.is_object() || !entry.contains("key") || !entry["key"].is_string()) continue;
    Device device;
    device.key = entry["key"].get<std::string>();
    device.enabled = !entry.contains("enabled") || entry["enabled"] == true;
    devices[id] = device;
  }
  return devices;
}

}  // namespace

void refresh(Registry& registry) {
  struct stat status {};
  if (stat(registry.path.c_str(), &status) != 0) {
    registry.devices.clear();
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
  if (!file || !(text << file.rdbuf())) {
    // Unreadable (or empty): no device now, and read again next time.
    registry.devices.clear();
    registry.size = -1;
    return;
  }
  registry.devices = parse(text.str());
  registry.changed = status.st_ctim;
  registry.inode = status.st_ino;
  registry.size = status.st_size;
  registry.modified = status.st_mtim;
}

std::optional<Device> find_device(const Registry& registry, const std::string& id) {
  const auto found = registry.devices.find(id);
  if (found == registry.devices.end()) return std::nullopt;
  return found->second;
}

}  // namespace hubsim
