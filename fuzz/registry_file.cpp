// The device registry's text, as the hub reads it whenever the file changes: the input is the
// file. Every device it admits is one the file lists, under a valid device id, with the file's key
// and state.
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>

#include <course_device_id.h>
#include <nlohmann/json.hpp>

#include "fuzz_support.h"
#include "hub_log.h"
#include "registry.h"

namespace {

using nlohmann::ordered_json;

void drop_line(hubsim::LogLevel, const std::string&) {}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  hubsim::set_log_sink(drop_line);
  const std::string text = fuzz::text_of(data, size);
  const std::map<std::string, hubsim::Device> devices = hubsim::parse_registry(text);
  if (devices.empty()) return 0;
  // Admitted devices come from a JSON text; read it again without the hub's limits.
  const ordered_json file = ordered_json::parse(text, nullptr, false);
  FUZZ_CHECK(!file.is_discarded() && file.is_object() && file.contains("devices"), text);
  const ordered_json& listed = file["devices"];
  for (const auto& [id, device] : devices) {
    FUZZ_CHECK(course::is_device_id(id), id);
    FUZZ_CHECK(listed.contains(id) && listed[id].is_object(), id);
    const ordered_json& entry = listed[id];
    FUZZ_CHECK(entry.contains("key") && entry["key"] == device.key, id);
    FUZZ_CHECK(device.enabled == (!entry.contains("enabled") || entry["enabled"] == true), id);
    FUZZ_CHECK(device.name == (entry.contains("name") ? entry["name"].get<std::string>() : std::string()), id);
  }
  return 0;
}
