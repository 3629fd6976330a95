// Device twins: desired and reported properties with their versions, one file per device in the
// hub's state folder, so that they outlive a restart of the hub.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include <nlohmann/json.hpp>

#include "json_input.h"

namespace hubsim {

// The cloud hub's limit of each section (desired, reported), in bytes of its JSON text.
constexpr std::size_t max_twin_section_size = 32 * 1024;

// A patch as a device or the owner sends it: a JSON object of at most 10 levels whose names, at
// every level, the cloud hub takes; at most the size of a device's message.
constexpr JsonRules patch_rules{256 * 1024, max_property_depth, true};

struct Twin {
  nlohmann::ordered_json desired = nlohmann::ordered_json::object();   // without "$version"
  nlohmann::ordered_json reported = nlohmann::ordered_json::object();  // without "$version"
  std::int64_t desired_version = 1;
  std::int64_t reported_version = 1;
};

// {"desired": {..., "$version": n}, "reported": {..., "$version": m}}: what a device's GET gets.
nlohmann::ordered_json twin_document(const Twin& twin);

// Why a patch is not acceptable (empty when it is): not an object, a name the service refuses
// (at any level), nesting deeper than 10 levels. For a patch parsed with limits.
std::string patch_problem(const nlohmann::ordered_json& patch);

// Merges a patch into a section: an object merges key by key, null removes the key, anything
// else replaces it.
void merge_patch(nlohmann::ordered_json& section, const nlohmann::ordered_json& patch);

// The outcome of applying a patch to one section of a twin: the twin it makes (its version one
// up), or the cloud hub's status and why not.
struct PatchResult {
  int status = 0;  // 0: applied; 400 malformed, 413 the section would be over 32 KB
  std::string problem;
  Twin next;
};
enum class Section { desired, reported };
PatchResult apply_patch(const Twin& twin, Section section, const nlohmann::ordered_json& patch);

// The text of a twin's file, and the twin read back from it (false, with why, when the text is not
// a twin of this device). Files written before they held the device id are taken as well.
std::string twin_file_text(const std::string& device_id, const Twin& twin);
bool parse_twin_file(const std::string& device_id, const std::string& text, Twin& twin, std::string& problem);

// The twins of one hub, kept in memory and written through to STATE_DIR/twins/.
class TwinStore {
 public:
  void open(const std::string& folder);
  // The device's twin (a new, empty one, versions 1, when it has none yet); null, with why, when
  // its file is there but cannot be read: then nothing may replace it.
  const Twin* of(const std::string& device_id, std::string& problem);
  // Makes `next` the device's twin once it is on the disk; false, with why, leaves the last good
  // twin as it was, in memory and on disk.
  bool replace(const std::string& device_id, const Twin& next, std::string& problem);
  // Forgets the device's twin and removes its file durably (a device removed from the registry);
  // `had_one`: there was a twin, in memory or on disk. False, with why, when the file stays.
  bool remove(const std::string& device_id, bool& had_one, std::string& problem);

 private:
  std::string file_of(const std::string& device_id) const;
  std::string folder_;
  std::map<std::string, Twin> twins_;
};

}  // namespace hubsim
