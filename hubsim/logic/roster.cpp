#include "roster.h"

#include <algorithm>
#include <cctype>
#include <map>
#include <optional>

#include <course_device_id.h>
#include <nlohmann/json.hpp>

namespace hubsim {

namespace {

// One record of the roster: its fields, where it starts, and why it cannot be read (empty when it can).
struct Record {
  std::size_t line = 0;
  std::vector<std::string> fields;
  std::string problem;
};

std::string trimmed(const std::string& text) {
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  std::size_t begin = 0, end = text.size();
  while (begin < end && blank(text[begin])) ++begin;
  while (end > begin && blank(text[end - 1])) --end;
  return text.substr(begin, end - begin);
}

std::string lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// Reads the text as CSV records from `at`, line numbers counted in `line`. A record ends at a line
// end outside quotes (LF or CR LF); a quote opens a field only at its start, and "" inside quotes is
// a quote. A record that cannot be read goes on to its line's end, so that the next is read apart.
Record next_csv_record(const std::string& text, std::size_t& at, std::size_t& line, char separator) {
  Record record;
  record.line = line;
  std::string field;
  bool quoted = false, was_quoted = false;
  const auto end_field = [&] {
    record.fields.push_back(was_quoted ? field : trimmed(field));
    field.clear();
    was_quoted = false;
  };
  while (at < text.size()) {
    const char c = text[at++];
    if (quoted) {
      if (c == '"' && at < text.size() && text[at] == '"') {
        field += '"';
        ++at;
      } else if (c == '"') {
        quoted = false;
        // Only blanks may follow the closing quote before the next comma or the line's end.
        while (at < text.size() && (text[at] == ' ' || text[at] == '\t')) ++at;
        if (at < text.size() && text[at] != separator && text[at] != '\n' && text[at] != '\r') {
          record.problem = "text after a closing quote (a quote inside a quoted field is written twice: \"\")";
          while (at < text.size() && text[at] != '\n') ++at;
        }
      } else {
        if (c == '\n') ++line;
        field += c;
      }
      continue;
    }
    if (c == '"' && trimmed(field).empty()) {
      quoted = was_quoted = true;
      field.clear();
    } else if (c == '"') {
      record.problem = "a quote inside a field that does not start with one";
      while (at < text.size() && text[at] != '\n') ++at;
    } else if (c == separator) {
      end_field();
    } else if (c == '\n') {
      ++line;
      break;
    } else if (c != '\r' || (at < text.size() && text[at] != '\n')) {
      field += c;
    }
  }
  if (quoted) record.problem = "a quoted field is not closed";
  end_field();
  return record;
}

// The column of the first title of `names` among the titles, if any.
std::optional<std::size_t> column_of(const std::vector<std::string>& titles, const std::vector<std::string>& names) {
  for (const std::string& name : names) {
    const auto found = std::find(titles.begin(), titles.end(), name);
    if (found != titles.end()) return static_cast<std::size_t>(found - titles.begin());
  }
  return std::nullopt;
}

// Why a student's name cannot be kept (empty when it can): the registry holds it as JSON text, and
// the class's status shows it in a column.
std::string name_problem(const std::string& name) {
  if (name.size() > max_student_name_size)
    return "the name is over " + std::to_string(max_student_name_size) + " bytes";
  for (const char c : name) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return "the name holds a control character";
  }
  try {
    (void)nlohmann::json(name).dump();
  } catch (const nlohmann::json::exception&) {
    return "the name is not UTF-8 text (save the roster as UTF-8)";
  }
  return "";
}

// The first line that is neither blank nor a comment, where a CSV roster's titles are.
std::size_t first_line_with_text(const std::string& text, std::size_t& line) {
  std::size_t at = 0;
  while (at < text.size()) {
    const std::size_t end = std::min(text.find('\n', at), text.size());
    const std::string content = trimmed(text.substr(at, end - at));
    if (!content.empty() && content[0] != '#') return at;
    at = end + 1;
    ++line;
  }
  return text.size();
}

}  // namespace

Roster read_roster(const std::string& input, const std::function<std::string(const std::string&)>& file_of) {
  Roster roster;
  if (input.size() > max_roster_size) {
    roster.problems.push_back({0, "it is over " + std::to_string(max_roster_size / 1024) + " KiB"});
    return roster;
  }
  // A UTF-8 byte order mark, as spreadsheets write one, is no part of the first line.
  const std::string text = input.starts_with("\xEF\xBB\xBF") ? input.substr(3) : input;
  if (text.find('\0') != std::string::npos) {
    const std::size_t line = static_cast<std::size_t>(std::count(text.begin(), text.begin() + text.find('\0'), '\n')) + 1;
    roster.problems.push_back({line, "a NUL byte (is it a text file?)"});
    return roster;
  }
  const auto problem = [&](std::size_t line, const std::string& why) { roster.problems.push_back({line, why}); };

  std::size_t line = 1;
  std::size_t at = first_line_with_text(text, line);
  std::vector<RosterEntry> entries;
  // Commas, or semicolons as spreadsheets write CSV where the comma is the decimal point: whichever
  // makes the first line name an id column.
  for (const char separator : {',', ';'}) {
    std::size_t title_line = line, after = at;
    const Record titles = next_csv_record(text, after, title_line, separator);
    std::vector<std::string> names;
    for (const std::string& title : titles.fields) names.push_back(lower(title));
    const std::optional<std::size_t> id_column = column_of(names, roster_id_columns);
    roster.csv = titles.problem.empty() && id_column.has_value();
    if (roster.csv) {
      const std::optional<std::size_t> name_column = column_of(names, roster_name_columns);
      const std::optional<std::size_t> first_column = column_of(names, roster_first_name_columns);
      const std::optional<std::size_t> last_column = column_of(names, roster_last_name_columns);
      at = after;
      line = title_line;
      while (at < text.size()) {
        const Record record = next_csv_record(text, at, line, separator);
        if (!record.problem.empty()) {
          problem(record.line, record.problem);
          continue;
        }
        if (record.fields.size() == 1 && record.fields[0].empty()) continue;  // a blank line
        const auto field = [&](std::optional<std::size_t> column) {
          return column && *column < record.fields.size() ? record.fields[*column] : std::string();
        };
        RosterEntry entry{record.line, field(id_column), field(name_column), ""};
        if (!name_column) entry.name = trimmed(field(first_column) + " " + field(last_column));
        if (entry.id.empty()) {
          problem(record.line, "no id in the column '" + titles.fields[*id_column] + "'");
          continue;
        }
        entries.push_back(entry);
      }
      break;
    }
  }
  if (!roster.csv) {
    line = 1;
    at = 0;
    while (at < text.size()) {
      const std::size_t end = std::min(text.find('\n', at), text.size());
      const std::string content = trimmed(text.substr(at, end - at));
      at = end + 1;
      const std::size_t number = line++;
      if (content.empty() || content[0] == '#') continue;
      const std::size_t blank = content.find_first_of(" \t");
      entries.push_back({number, content.substr(0, blank),
                         blank == std::string::npos ? "" : trimmed(content.substr(blank)), ""});
    }
  }

  std::map<std::string, std::size_t> line_of_id;
  std::map<std::string, const RosterEntry*> entry_of_folded_file;
  for (RosterEntry& entry : entries) {
    if (!course::is_device_id(entry.id)) {
      problem(entry.line, "'" + entry.id + "' is not a valid device id (1 to " +
                              std::to_string(course::max_device_id_length) + " characters from A-Z a-z 0-9 " +
                              std::string(course::device_id_punctuation) + ")");
      continue;
    }
    const auto [first, added] = line_of_id.emplace(entry.id, entry.line);
    if (!added) {
      problem(entry.line, "'" + entry.id + "' is there twice (first on line " + std::to_string(first->second) + ")");
      continue;
    }
    const std::string why = name_problem(entry.name);
    if (!why.empty()) {
      problem(entry.line, why);
      continue;
    }
    entry.file = file_of(entry.id);
    if (entry.file.empty()) {
      problem(entry.line, "no file name fits device id '" + entry.id + "'");
      continue;
    }
    const auto [other, unique] = entry_of_folded_file.emplace(lower(entry.file), &entry);
    if (!unique) {
      problem(entry.line, "'" + entry.id + "' and '" + other->second->id + "' (line " +
                              std::to_string(other->second->line) +
                              ") differ only in upper and lower case, and Windows would take their files for one");
    }
  }
  std::stable_sort(roster.problems.begin(), roster.problems.end(),
                   [](const RosterProblem& a, const RosterProblem& b) { return a.line < b.line; });
  if (roster.problems.empty() && entries.empty()) problem(0, "no device id in it");
  if (roster.problems.empty()) roster.entries = std::move(entries);
  return roster;
}

}  // namespace hubsim
