// Device twins: desired and reported properties with their versions, one file per device in the
// hub's state folder, so that they outlive a restart of the hub.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include <nlohmann/json.hpp>

namespace hubsim {

// The cloud hub's limit of each section (desired, reported), in bytes of its JSON text.
constexpr std::size_t max_twin_section_size = 32 * 1024;

struct Twin {
  nlohmann::ordered_json desired = nlohmann::ordered_json::object();   // without "$version"
  nlohmann::ordered_json reported = nlohmann::ordered_json::object();  // without "$version"
  std::int64_t desired_version = 1;
  std::int64_t reported_version = 1;
};

// {"desired": {..., "$version": n}, "reported": {..., "$version": m}}: what a device's GET gets.
nlohmann::ordered_json twin_document(const Twin& twin);

// Why a patch is not acceptable (empty when it is): not an object, a key the service refuses
// (empty, or holding '.', '$', a space or a control character), nesting deeper than 10 levels.
std::string patch_problem(const nlohmann::ordered_json& patch);

// Merges a patch into a section: an object merges key by key, null removes the key, anything
// else replaces it.
void merge_patch(nlohmann::ordered_json& section, const nlohmann::ordered_json& patch);

// The twins of one hub, kept in memory and written through to STATE_DIR/twins/.
class TwinStore {
 public:
  void open(const std::string& folder);
  // The device's twin; a new, empty one (versions 1) when it has none yet.
  Twin& of(const std::string& device_id);
  // Writes the device's twin to its file (a new file renamed over the old one); false on failure.
  bool save(const std::string& device_id) const;

 private:
  std::string file_of(const std::string& device_id) const;
  std::string folder_;
  std::map<std::string, Twin> twins_;
};

}  // namespace hubsim
