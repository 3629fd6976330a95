// The device registry file, re-read whenever it changes so that devices added while the hub runs
// are admitted without a restart.
#pragma once

#include <cstdint>
#include <ctime>
#include <map>
#include <optional>
#include <string>
#include <sys/types.h>

namespace hubsim {

struct Device {
  std::string key;  // Base64
  bool enabled = true;
  std::string name;  // the student's, from the roster (add-class.sh); empty when none is kept
};

struct Registry {
  std::string path;
  std::map<std::string, Device> devices;
  // What the file looked like when it was last read.
  ino_t inode = 0;
  off_t size = -1;
  timespec modified{};
  timespec changed{};  // the file's change time (its mode, too)
  std::uint64_t reads = 0;  // how many times `devices` has been replaced: a change shows here
};

// The devices of a registry's text; a malformed text holds none, a malformed entry is left out.
std::map<std::string, Device> parse_registry(const std::string& text);

// Re-reads the file if it changed since the last look. A missing or malformed file holds no devices.
void refresh(Registry& registry);

std::optional<Device> find_device(const Registry& registry, const std::string& id);

// What changing the registry file came to: 200, 404 (the device is not in it) or 500 (the file
// could not be read, was malformed, or could not be written), and why.
struct RegistryChange {
  int status = 500;
  std::string problem;
};

// Sets "enabled" of a device in the registry file as set-device-enabled.sh does: under the scripts'
// lock (registry.lock in the same folder), everything else in the file kept, written durably to a
// new file that replaces the old one, so that the hub never reads half a registry.
RegistryChange set_device_enabled(const std::string& path, const std::string& id, bool enabled);

// Takes a device out of the registry file (its key, its name, its state), in the same way.
RegistryChange remove_from_registry(const std::string& path, const std::string& id);

}  // namespace hubsim
