#include "registry.h"

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <course_device_id.h>
#include <nlohmann/json.hpp>

#include "hub_log.h"
#include "json_input.h"
#include "state_files.h"

namespace hubsim {

namespace {

// {"devices": {"ID": {"key": "...", "enabled": true, "name": "..."}}}: a whole class's devices at
// most. "enabled" and "name" may be left out (registries written before names were kept have none).
constexpr JsonRules registry_rules{64 * 1024 * 1024, 3, false};

}  // namespace

std::map<std::string, Device> parse_registry(const std::string& text) {
  std::map<std::string, Device> devices;
  const JsonInput input = parse_json(text, registry_rules);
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
        (entry.contains("enabled") && !entry["enabled"].is_boolean()) ||
        (entry.contains("name") && !entry["name"].is_string())) {
      ++left_out;
      continue;
    }
    Device device;
    device.key = entry["key"].get<std::string>();
    device.enabled = !entry.contains("enabled") || entry["enabled"].get<bool>();
    if (entry.contains("name")) device.name = entry["name"].get<std::string>();
    devices[id] = device;
  }
  if (left_out > 0) log(LogLevel::warning, "registry: %zu malformed entries left out", left_out);
  return devices;
}

void refresh(Registry& registry) {
  struct stat status {};
  if (stat(registry.path.c_str(), &status) != 0) {
    // (Looked at many times a second while it is missing: only the first look changes anything.)
    if (!registry.devices.empty() || registry.size != -1) ++registry.reads;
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

namespace {

// Changes a registered device's entry in the registry file (`change` is given the file's devices),
// as the scripts change it: under their lock, everything else kept, written durably.
template <typename Change>
RegistryChange change_device(const std::string& path, const std::string& id, Change change) {
  const std::string lock_path = (std::filesystem::path(path).parent_path() / "registry.lock").string();
  // The scripts take the same lock (flock) for each change they make.
  const int lock = open(lock_path.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (lock < 0) return {500, "cannot open " + lock_path + ": " + std::strerror(errno)};
  struct Unlock {
    int fd;
    ~Unlock() { close(fd); }
  } unlock{lock};
  if (flock(lock, LOCK_EX) != 0) return {500, "cannot lock " + lock_path + ": " + std::strerror(errno)};
  const FileRead read = read_state_file(path, registry_rules.max_size);
  if (!read.exists) return {404, "there is no registry"};
  if (!read.text) return {500, "cannot read the registry: " + read.error};
  JsonInput input = parse_json(*read.text, registry_rules);
  if (!input.value || !input.value->is_object() || !input.value->contains("devices") ||
      !(*input.value)["devices"].is_object())
    return {500, "the registry is not valid"};
  nlohmann::ordered_json& devices = (*input.value)["devices"];
  if (!devices.contains(id)) return {404, "device '" + id + "' is not registered"};
  if (!devices[id].is_object()) return {500, "the registry's entry of '" + id + "' is not valid"};
  change(devices);
  std::string error;
  if (!write_file_durably(path, input.value->dump(2) + "\n", error)) return {500, "cannot write the registry: " + error};
  return {200, ""};
}

}  // namespace

RegistryChange set_device_enabled(const std::string& path, const std::string& id, bool enabled) {
  return change_device(path, id, [&](nlohmann::ordered_json& devices) { devices[id]["enabled"] = enabled; });
}

RegistryChange remove_from_registry(const std::string& path, const std::string& id) {
  return change_device(path, id, [&](nlohmann::ordered_json& devices) { devices.erase(id); });
}

}  // namespace hubsim
