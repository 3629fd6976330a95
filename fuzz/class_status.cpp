// The class's status as class-status.sh prints it (status_table) from the hub's answer, whatever
// that answer holds. The input is the JSON of the answer's "devices". Against a model: a header
// and one line per device entry (an object) in their order, every line ended and without trailing
// blanks; every column starts where its title starts, in every line (counted in characters); the DEVICE column shows the
// entry's id ("?" without one) and TOTAL its count of messages ("0" where it is no count).
#include <cstddef>
#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "fuzz_support.h"
#include "status.h"

namespace {

using nlohmann::ordered_json;

bool holds_line_end(const ordered_json& value) {
  if (value.is_string()) return value.get<std::string>().find_first_of("\r\n") != std::string::npos;
  if (value.is_structured()) {
    for (const auto& [name, inner] : value.items()) {
      if (name.find_first_of("\r\n") != std::string::npos || holds_line_end(inner)) return true;
    }
  }
  return false;
}

// Columns line up on the screen: they are counted in characters (UTF-8 sequences), not bytes.
std::size_t characters(const std::string& text) {
  std::size_t count = 0;
  for (const unsigned char c : text) count += (c & 0xC0) != 0x80;
  return count;
}

// Where the character at `column` starts in `line` (its end when the line is shorter).
std::size_t byte_of(const std::string& line, std::size_t column) {
  std::size_t seen = 0;
  for (std::size_t at = 0; at < line.size(); ++at) {
    if ((static_cast<unsigned char>(line[at]) & 0xC0) == 0x80) continue;
    if (seen++ == column) return at;
  }
  return line.size();
}

// The cell of a column in a line: from where its title starts, up to where the next one starts.
std::string cell(const std::string& line, std::size_t start, std::size_t next) {
  if (start >= line.size()) return "";
  std::string text = line.substr(start, next == std::string::npos ? std::string::npos : next - start);
  while (!text.empty() && text.back() == ' ') text.pop_back();
  return text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // The answer as the service tool reads it (its nesting bounded by the hub's own limits).
  const ordered_json devices = ordered_json::parse(fuzz::text_of(data, size), nullptr, false);
  if (devices.is_discarded()) return 0;
  const std::string table = hubsim::status_table(devices);
  FUZZ_CHECK(!table.empty() && table.back() == '\n', table);
  if (holds_line_end(devices)) return 0;

  std::vector<std::string> lines;
  std::istringstream in(table);
  for (std::string line; std::getline(in, line);) {
    FUZZ_CHECK(line.empty() || line.back() != ' ', line);
    lines.push_back(line);
  }
  std::vector<ordered_json> entries;
  if (devices.is_array()) {
    for (const ordered_json& entry : devices) {
      if (entry.is_object()) entries.push_back(entry);
    }
  }
  FUZZ_CHECK(lines.size() == entries.size() + 1, table);
  const std::string& header = lines[0];
  FUZZ_CHECK(header.starts_with("DEVICE "), header);
  const std::size_t after_device = header.find_first_not_of(' ', header.find(' '));
  const std::size_t total = header.find(" TOTAL ") + 1;
  FUZZ_CHECK(total != 0, header);
  const std::size_t after_total = header.find_first_not_of(' ', total + 5);
  for (std::size_t row = 0; row < entries.size(); ++row) {
    const ordered_json& entry = entries[row];
    const std::string& line = lines[row + 1];
    const auto id = entry.find("deviceId");
    const std::string shown_id = id != entry.end() && id->is_string() ? id->get<std::string>() : "?";
    // The id fills its column, blanks and all, up to the next column.
    FUZZ_CHECK(characters(shown_id) + 2 <= after_device, header);
    FUZZ_CHECK(line.substr(0, byte_of(line, after_device)) ==
                   shown_id + std::string(after_device - characters(shown_id), ' '),
               line);
    const auto count = entry.find("messagesTotal");
    const std::string shown_total =
        count != entry.end() && count->is_number_unsigned() ? std::to_string(count->get<std::uint64_t>()) : "0";
    const std::size_t total_at = byte_of(line, total);
    FUZZ_CHECK(cell(line, total_at, after_total == std::string::npos ? after_total : byte_of(line, after_total)) ==
                   shown_total,
               line);
    FUZZ_CHECK(total_at > 0 && line[total_at - 1] == ' ', line);
  }
  return 0;
}
