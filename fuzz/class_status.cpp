// The class's status as class-status.sh prints it (status_table) from the hub's answer, whatever
// that answer holds. The input is the JSON of the answer's "devices". Against a model: a header
// and one line per device entry (an object) in their order, every line ended and without trailing
// blanks; every column starts where its title starts, in every line; the DEVICE column shows the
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
    FUZZ_CHECK(shown_id.size() + 2 <= after_device, header);
    FUZZ_CHECK(line.compare(0, after_device, shown_id + std::string(after_device - shown_id.size(), ' ')) == 0, line);
    const auto count = entry.find("messagesTotal");
    const std::string shown_total =
        count != entry.end() && count->is_number_unsigned() ? std::to_string(count->get<std::uint64_t>()) : "0";
    FUZZ_CHECK(cell(line, total, after_total) == shown_total, line);
    FUZZ_CHECK(total == 0 || line[total - 1] == ' ', line);
  }
  return 0;
}
