/*
 * Turns patches into new twins and keeps the current twin of each device in memory, backed by a
 * file. A change takes three steps: TwinStore::of gives the current twin, apply_patch makes a
 * changed copy, and TwinStore::replace saves that copy before memory takes it over. Versions live
 * beside the sections and are put in as "$version" only when a document is built. The file holds
 * that same document plus the device id, and parse_twin_file takes it apart again under the rules
 * for patches.
 */
#include "twin.h"

#include <sys/stat.h>

#include "state_files.h"

namespace hubsim {

namespace {

// A twin's file: the device id and two sections of 32 KB at most, each with its version.
constexpr JsonRules twin_file_rules{256 * 1024, max_property_depth + 1, false};

// Takes the section by value, so the number lands in a copy and the twin's own section stays
// without "$version".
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
  return json_value_problem(patch, patch_rules);
}

// The section must be an object already. With {"a": 1, "b": {"c": 2}} and the patch {"a": null,
// "b": {"d": 3}} the result is {"b": {"c": 2, "d": 3}}. A null for a key that is not there changes
// nothing. The recursion goes as deep as the patch, which is why apply_patch checks the nesting
// first.
void merge_patch(nlohmann::ordered_json& section, const nlohmann::ordered_json& patch) {
  for (const auto& [key, value] : patch.items()) {
    if (value.is_null()) {
      section.erase(key);
    } else if (value.is_object() && section.contains(key) && section[key].is_object()) {
      merge_patch(section[key], value);
    } else if (value.is_object()) {
      // A new object: its null members remove nothing and are left out.
      nlohmann::ordered_json fresh = nlohmann::ordered_json::object();
      // Merging into an empty object drops nulls at every depth: {"x": {"y": null}} stores {"x":
      // {}}.
      merge_patch(fresh, value);
      section[key] = fresh;
    } else {
      section[key] = value;
    }
  }
}

PatchResult apply_patch(const Twin& twin, Section section, const nlohmann::ordered_json& patch) {
  PatchResult result;
  result.problem = patch_problem(patch);
  if (!result.problem.empty()) {
    result.status = 400;
    return result;
  }
  // All work is done on this copy, so the caller's twin keeps its value when the patch is refused.
  // After a 413, next holds the oversized section with its old version and must not be stored.
  result.next = twin;
  nlohmann::ordered_json& properties = section == Section::desired ? result.next.desired : result.next.reported;
  merge_patch(properties, patch);
  // The limit applies to the merged section, not the patch, so a small patch can be refused and
  // one that removes keys can bring the section down. Exactly 32768 bytes still pass.
  if (properties.dump().size() > max_twin_section_size) {
    result.status = 413;
    result.problem = std::string(section == Section::desired ? "desired" : "reported") +
                     " properties would exceed 32 KB";
    return result;
  }
  // Counts accepted patches, not differences: an empty patch {} raises the version too.
  ++(section == Section::desired ? result.next.desired_version : result.next.reported_version);
  return result;
}

std::string twin_file_text(const std::string& device_id, const Twin& twin) {
  nlohmann::ordered_json document = twin_document(twin);
  document["deviceId"] = device_id;
  // Compact output on one line; the replace handler puts U+FFFD for invalid UTF-8, where the
  // default handler would throw.
  return document.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n";
}

bool parse_twin_file(const std::string& device_id, const std::string& text, Twin& twin, std::string& problem) {
  const JsonInput input = parse_json(text, twin_file_rules);
  if (!input.value) {
    problem = input.problem;
    return false;
  }
  const nlohmann::ordered_json& stored = *input.value;
  if (!stored.is_object()) {
    problem = "not a JSON object";
    return false;
  }
  // Files of long ids are named by a hash of the id: the id inside tells whose it is.
  if (stored.contains("deviceId") && stored["deviceId"] != device_id) {
    problem = "the file is another device's";
    return false;
  }
  // Filled in place of the caller's twin, which is assigned only after both sections have passed.
  // A section missing from the file stays empty at version 1.
  Twin read;
  for (const auto& [name, section, version] : {std::tuple{"desired", &read.desired, &read.desired_version},
                                               std::tuple{"reported", &read.reported, &read.reported_version}}) {
    if (!stored.contains(name)) continue;
    if (!stored[name].is_object()) {
      problem = std::string("its ") + name + " properties are not an object";
      return false;
    }
    *section = stored[name];
    if (section->contains("$version")) {
      const WholeNumber given = whole_number((*section)["$version"], 1, INT64_MAX);
      if (!given.value) {
        problem = std::string("its ") + name + " version is not a positive integer";
        return false;
      }
      *version = *given.value;
      // Taken out before the checks below, so that they see the section as it is kept in memory
      // and the version does not count towards the 32 KB.
      section->erase("$version");
    }
    problem = patch_problem(*section);
    if (!problem.empty()) return false;
    // Kept below the hub's own limit, so that what the hub writes back it can read again.
    if (section->dump().size() > max_twin_section_size) {
      problem = std::string("its ") + name + " properties are over 32 KB";
      return false;
    }
  }
  twin = std::move(read);
  return true;
}

void TwinStore::open(const std::string& folder) {
  folder_ = folder;
  // An existing folder is left as it is; a new one is open to its owner alone.
  mkdir(folder_.c_str(), 0700);
}

std::string TwinStore::file_of(const std::string& device_id) const {
  return folder_ + "/" + device_file_name(device_id, ".json");
}

// The pointer leads into the map, whose nodes do not move, so it holds until the device is
// removed; replace changes the twin behind it. A failed read is not remembered, and the next call
// tries the file again.
const Twin* TwinStore::of(const std::string& device_id, std::string& problem) {
  const auto found = twins_.find(device_id);
  if (found != twins_.end()) return &found->second;
  Twin twin;
  if (!folder_.empty()) {
    const FileRead file = read_state_file(file_of(device_id), 1024 * 1024);
    // A file that exists but gave no text is an error, while a missing file means a new twin.
    // Mixing the two up would let the next patch overwrite stored properties with a nearly empty
    // twin.
    if (file.exists && !file.text) {
      problem = file.error;
      return nullptr;
    }
    if (file.text && !parse_twin_file(device_id, *file.text, twin, problem)) {
      problem = "the file " + file_of(device_id) + " is not a twin: " + problem;
      return nullptr;
    }
  }
  return &(twins_[device_id] = std::move(twin));
}

bool TwinStore::remove(const std::string& device_id, bool& had_one, std::string& problem) {
  // Memory is cleared first and stays cleared if the file cannot be removed; a later of() then
  // reads that file again.
  had_one = twins_.erase(device_id) > 0;
  if (folder_.empty()) return true;
  struct stat status {};
  had_one = had_one || lstat(file_of(device_id).c_str(), &status) == 0;
  return remove_file_durably(file_of(device_id), problem);
}

bool TwinStore::replace(const std::string& device_id, const Twin& next, std::string& problem) {
  if (folder_.empty()) {
    problem = "the hub has no folder for twins";
    return false;
  }
  // The disk comes first: if the write fails, memory still holds the twin that was last saved.
  if (!write_file_durably(file_of(device_id), twin_file_text(device_id, next), problem)) return false;
  twins_[device_id] = next;
  return true;
}

}  // namespace hubsim
