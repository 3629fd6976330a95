// A class's roster as add-class.sh reads it: the devices to register, with the students' names.
// Rosters come from school systems as CSV, or are typed as one device a line:
//  - CSV (RFC 4180: fields between commas, or semicolons where the first line has them, a field
//    in double quotes may hold them, line ends and doubled quotes; blanks around an unquoted
//    field left out) when the first line names its columns: one of them is the id column
//    (roster_id_columns), and the name is the name column (roster_name_columns), or else the
//    first-name and last-name columns joined by a blank; other columns are left out;
//  - otherwise a plain roster, `ID [NAME...]` a line (an id holds no blank), where blank lines and
//    lines starting with # are left out.
// Every bad line is reported, in the file's order, and then no device is taken at all.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

namespace hubsim {

// The column titles (compared without regard to case, blanks around them left out).
// The first of these titles that the roster has is its id column.
inline const std::vector<std::string> roster_id_columns = {"device id", "deviceid", "device_id", "device", "id",
                                                           "username", "user name", "login"};
inline const std::vector<std::string> roster_name_columns = {"name", "full name", "fullname", "display name",
                                                             "student", "student name"};
inline const std::vector<std::string> roster_first_name_columns = {"first name", "firstname", "given name"};
inline const std::vector<std::string> roster_last_name_columns = {"last name", "lastname", "surname", "family name"};

constexpr std::size_t max_roster_size = 1024 * 1024;  // bytes: a school's rosters are far smaller
constexpr std::size_t max_student_name_size = 200;    // bytes of UTF-8

struct RosterEntry {
  std::size_t line = 0;  // where its line (its record's first line) is
  std::string id;
  std::string name;  // empty when the roster gives none
  std::string file;  // the name of its connection file
};

struct RosterProblem {
  std::size_t line = 0;  // 0: the roster as a whole
  std::string why;
};

struct Roster {
  bool csv = false;
  std::vector<RosterEntry> entries;    // none when there is any problem
  std::vector<RosterProblem> problems;  // in the file's order
};

// The roster of `text`. `file_of` gives the name of a device's connection file: two ids whose
// files differ only in case are one file on Windows, and a problem.
Roster read_roster(const std::string& text, const std::function<std::string(const std::string&)>& file_of);

}  // namespace hubsim
