// add-class.sh's roster, as the hub's code reads it: the input is the file. Every device it gives
// has a valid device id, each id once, and a name that the registry's JSON and the class's table
// can hold; a roster with a problem gives no device at all, and its problems come in file order.
#include <cstddef>
#include <cstdint>
#include <set>
#include <string>

#include <course_device_id.h>

#include "fuzz_support.h"
#include "roster.h"

namespace {

std::string file_of_roster_id(const std::string& id) { return id + ".connection"; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text = fuzz::text_of(data, size);
  const hubsim::Roster roster = hubsim::read_roster(text, file_of_roster_id);
  FUZZ_CHECK(roster.entries.empty() != roster.problems.empty(), text);
  for (std::size_t i = 1; i < roster.problems.size(); ++i)
    FUZZ_CHECK(roster.problems[i - 1].line <= roster.problems[i].line, roster.problems[i].why);
  std::set<std::string> ids;
  for (const hubsim::RosterEntry& entry : roster.entries) {
    FUZZ_CHECK(course::is_device_id(entry.id), entry.id);
    FUZZ_CHECK(ids.insert(entry.id).second, entry.id);
    FUZZ_CHECK(entry.name.size() <= hubsim::max_student_name_size, entry.name);
    FUZZ_CHECK(fuzz::is_utf8(entry.name), entry.name);
    for (const char c : entry.name) FUZZ_CHECK(static_cast<unsigned char>(c) >= 0x20 && c != 0x7f, entry.name);
    FUZZ_CHECK(entry.file == entry.id + ".connection", entry.file);
  }
  return 0;
}
