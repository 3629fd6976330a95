/*
 * Keeps device twins in memory, backed by one JSON file per device, and checks and merges the
 * patches made to them. TwinStore::open sets the folder first; of() then loads a twin on first
 * use, and save() writes the one held in memory. merge_patch neither checks a patch nor raises a
 * version, so callers run patch_problem before it and see to the version themselves.
 */
#include "twin.h"

#include <cstdio>
#include <fstream>
#include <sstream>
#include <sys/stat.h>

#include "url.h"

namespace hubsim {

namespace {

constexpr int max_depth = 10;

std::string key_problem(const std::string& key) {
  if (key.empty()) return "an empty property name";
  for (const unsigned char c : key) {
    if (c == '.' || c == '$' || c == ' ' || c < 0x20 || c == 0x7F) return "property name '" + key + "' is not allowed";
  }
  return "";
}

// Returns the first problem found, depth first. The patch itself is level 1, so an object at level
// 10 may still hold plain values, but an object at level 11 is refused.
std::string value_problem(const nlohmann::ordered_json& value, int depth) {
  if (!value.is_object()) return "";
  if (depth > max_depth) return "properties nested deeper than 10 levels";
  for (const auto& [key, child] : value.items()) {
    std::string problem = key_problem(key);
    if (problem.empty()) problem = value_problem(child, depth + 1);
    if (!problem.empty()) return problem;
  }
  return "";
}

// Takes the section by value, so "$version" goes into the copy and not into the twin.
nlohmann::ordered_json with_version(nlohmann::ordered_json section, std::int64_t version) {
  section["$version"] = version;
  return section;
}

}  // namespace

nlohmann::ordered_json twin_document(const Twin& twin) {
  return {{"desired", with_version(twin.desired, twin.desired_version)},
          {"reported", with_version(twin.reported, twin.reported_version)}};
}

std::string patch_problem(const nlohmann::ordered_json& patch) {
  if (!patch.is_object()) return "the patch is not a JSON object";
  return value_problem(patch, 1);
}

// {"a":{"x":1,"y":2}} patched with {"a":{"x":null,"z":3}} becomes {"a":{"y":2,"z":3}}. Arrays and
// plain values are replaced whole.
void merge_patch(nlohmann::ordered_json& section, const nlohmann::ordered_json& patch) {
  for (const auto& [key, value] : patch.items()) {
    if (value.is_null()) {
      section.erase(key);
    } else if (value.is_object() && section.contains(key) && section[key].is_object()) {
      merge_patch(section[key], value);
    } else if (value.is_object()) {
      // A new object: its null members remove nothing and are left out.
      nlohmann::ordered_json fresh = nlohmann::ordered_json::object();
      // Merging into an empty object drops nulls at every level: {"b":{"c":null}} stores b as {}.
      merge_patch(fresh, value);
      section[key] = fresh;
    } else {
      section[key] = value;
    }
  }
}

void TwinStore::open(const std::string& folder) {
  folder_ = folder;
  mkdir(folder_.c_str(), 0700);
}

std::string TwinStore::file_of(const std::string& device_id) const {
  // Device ids may hold characters a file name should not ('*', '$', ...): encoded.
  return folder_ + "/" + url_encode(device_id) + ".json";
}

Twin& TwinStore::of(const std::string& device_id) {
  const auto found = twins_.find(device_id);
  if (found != twins_.end()) return found->second;
  // Entered in the map before the file is looked for, so a device without a file gets a default
  // twin that later calls find again.
  Twin& twin = twins_[device_id];
  std::ifstream file(file_of(device_id));
  if (!file) return twin;
  std::ostringstream text;
  text << file.rdbuf();
  const nlohmann::ordered_json stored = nlohmann::ordered_json::parse(text.str(), nullptr, false);
  if (!stored.is_object()) return twin;
  for (const auto& [name, section, version] : {std::tuple{"desired", &twin.desired, &twin.desired_version},
                                               std::tuple{"reported", &twin.reported, &twin.reported_version}}) {
    if (!stored.contains(name) || !stored[name].is_object()) continue;
    *section = stored[name];
    if (section->contains("$version") && (*section)["$version"].is_number_integer())
      *version = (*section)["$version"].get<std::int64_t>();
    // The version lives in its own field; twin_document puts it back when the twin is saved or
    // shown.
    section->erase("$version");
  }
  return twin;
}

bool TwinStore::save(const std::string& device_id) const {
  const auto found = twins_.find(device_id);
  // Only a twin that of() has already brought into memory can be saved.
  if (found == twins_.end() || folder_.empty()) return false;
  const std::string file = file_of(device_id);
  {
    // Written beside the real file, which rename() then replaces in one step. The inner block
    // closes the stream before the rename.
    std::ofstream out(file + ".new", std::ios::trunc);
    out << twin_document(found->second).dump() << '\n';
    if (!out) return false;
  }
  return std::rename((file + ".new").c_str(), file.c_str()) == 0;
}

}  // namespace hubsim
