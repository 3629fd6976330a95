// The hub's files in its state folder: a name for each device's file, and writes that are on the
// disk before the hub says they are done.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

namespace hubsim {

// The name of a device's file (without folder), from its id plus `suffix` (".json"): the id
// percent-encoded where that fits a file name (255 bytes; every twin saved before has this name),
// otherwise the start of that, '~' and the first 128 bits of the id's SHA-256 in hex. A device id
// holds no '~', so the two forms cannot meet; both are safe file names on Linux and Windows.
std::string device_file_name(const std::string& device_id, const std::string& suffix);

// Replaces the file at `path` with `text`, durably: a new file (".new-XXXXXX" in the same folder,
// mode 0600) written, flushed to the disk and closed (each step checked), renamed over the old
// one, and the folder flushed too. False (with
// the reason in `error`) when any step failed; then the old file is still whole.
bool write_file_durably(const std::string& path, const std::string& text, std::string& error);

// Removes a file, and makes the removal durable; true when it is gone (or was never there).
bool remove_file_durably(const std::string& path, std::string& error);

// What reading a file of the state folder gave.
struct FileRead {
  bool exists = false;
  std::optional<std::string> text;  // empty when it exists but cannot be read, or is over the size
  std::string error;
};

FileRead read_state_file(const std::string& path, std::size_t max_size);

}  // namespace hubsim
