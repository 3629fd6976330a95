// Text note file and binary produce inventory file: what the programs print, the exact bytes they
// leave in the folder that stands for drive c:, and how they carry on when a file cannot be made.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <string>

#include "program_case.h"
#include "run_program.h"
#include "visible.h"

namespace fs = std::filesystem;

namespace {

// What stands at c:\testfiles before a run.
enum class Before {
  kNoFolder,         // the folder is missing
  kFolder,           // the folder exists, writable
  kLockedFolder,     // the folder exists, but the program may neither create nor change files in it
  kDirectoryInPlace  // the folder exists, with a directory where the file should be
};

struct FileCase : harness::Row {
  std::string program;
  Before before;
  std::optional<std::string> earlier;  // the file from an earlier run, if any
  std::string out;
  std::optional<std::string> after;                       // the file after the run; nullopt: there is none
  std::optional<std::string> windows_out = std::nullopt;  // where Windows prints otherwise
};

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void write_file(const fs::path& path, const std::string& bytes) { std::ofstream(path, std::ios::binary) << bytes; }

// A folder that stands for drive c: during one test, removed afterwards (under Wine: the prefix's
// drive_c, of which only what the test made is removed).
class Drive {
 public:
  Drive() {
    // An unprivileged user must be able to reach the folder (see run_locked).
    if (!harness::windows_target()) {
      fs::permissions(root(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                  fs::perms::others_read | fs::perms::others_exec);
    }
  }
  ~Drive() {
    std::error_code ignored;
    fs::permissions(folder(), fs::perms::owner_all, fs::perm_options::add, ignored);
  }
  const fs::path& root() const { return drive_c_.root(); }
  fs::path folder() const { return root() / "testfiles"; }
  std::map<std::string, std::string> env() const { return drive_c_.env(); }

 private:
  harness::DriveC drive_c_;
};

// A text file as a program writes it on its target: with CR LF line ends on Windows.
std::string target_file_text(const std::string& text) {
  if (!harness::windows_target()) return text;
  std::string windows;
  for (char c : text) windows += c == '\n' ? std::string("\r\n") : std::string(1, c);
  return windows;
}

const char* file_of(const std::string& program) { return program == "notefile" ? "mynote.txt" : "inventory.dat"; }

// A file that the program must not be able to replace. Root ignores file permissions, so as root
// the program runs as the unprivileged user nobody; the folder and the file belong to root and are
// read-only for everybody else.
std::vector<std::string> lock(const Drive& drive, const fs::path& file) {
  using fs::perms;
  if (fs::exists(file)) fs::permissions(file, perms::owner_read | perms::group_read | perms::others_read);
  fs::permissions(drive.folder(), perms::owner_read | perms::owner_exec | perms::group_read | perms::group_exec |
                                      perms::others_read | perms::others_exec);
  if (geteuid() != 0) return {};
  return {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
}

class FileRuns : public ::testing::TestWithParam<FileCase> {};

TEST_P(FileRuns, PrintsAndLeavesTheFileAsDescribed) {
  const char* launcher = std::getenv("COURSE_LAUNCHER");
  if (launcher != nullptr && *launcher != '\0' && !harness::windows_target()) {
    GTEST_SKIP() << "these runs map drive c: through DRIVE_C, which only the Linux platform layer reads";
  }
  const FileCase& row = GetParam();
  if (row.before == Before::kLockedFolder && harness::windows_target()) {
    GTEST_SKIP() << "Wine runs the programs as root, whom no file permission stops, and only for the prefix's owner";
  }
  const Drive drive;
  const fs::path file = drive.folder() / file_of(row.program);
  if (row.before != Before::kNoFolder) fs::create_directory(drive.folder());
  if (row.before == Before::kDirectoryInPlace) fs::create_directory(file);
  if (row.earlier) write_file(file, *row.earlier);

  harness::Launch launch;
  launch.program = row.program;
  launch.env = drive.env();
  if (row.before == Before::kLockedFolder) {
    launch.launcher = lock(drive, file);
    // A system whose root folder is closed to other users (a chroot in a folder made by mktemp)
    // lets nobody start any program at all.
    if (!launch.launcher.empty() && std::system("setpriv --reuid=65534 --regid=65534 --clear-groups true") != 0) {
      GTEST_SKIP() << "the unprivileged user nobody cannot start programs on this system";
    }
  }
  const harness::Outcome outcome = harness::run(launch);

  const std::string& out = harness::windows_target() && row.windows_out ? *row.windows_out : row.out;
  EXPECT_TRUE(outcome.out == out) << harness::describe_difference(out, outcome.out);
  EXPECT_EQ(outcome.err, "");
  harness::expect_ending(outcome, harness::stays_open());
  if (row.after) {
    ASSERT_TRUE(fs::is_regular_file(file));
    const std::string bytes = read_file(file);
    const std::string after = row.program == "notefile" ? target_file_text(*row.after) : *row.after;
    EXPECT_TRUE(bytes == after) << harness::describe_difference(after, bytes);
  } else if (row.before != Before::kDirectoryInPlace) {
    EXPECT_FALSE(fs::exists(file));
  }
  // The program makes no folder of its own.
  EXPECT_EQ(fs::exists(drive.folder()), row.before != Before::kNoFolder);
}

const std::string note = "This is the test message in the file\n";

// One 24-byte inventory record: the name, its terminator and zeros up to offset 20 (or the given
// bytes after the terminator), then the quantity's four bytes, least significant first.
std::string record(const std::string& name, const std::string& quantity, const std::string& after_name = "") {
  std::string bytes = name + std::string(1, '\0') + after_name;
  bytes.resize(20, '\0');
  return bytes.substr(0, 20) + quantity;
}

const std::string inventory =
    record("Apples", std::string("\x28\0\0\0", 4)) + record("Oranges", std::string("\x1E\0\0\0", 4)) +
    record("Bananas", std::string("\x37\0\0\0", 4)) + record("Lettuce", std::string("\x17\0\0\0", 4));

const std::string listing =
    "Produce Name: Apples\nQuantity: 40\n\n"
    "Produce Name: Oranges\nQuantity: 30\n\n"
    "Produce Name: Bananas\nQuantity: 55\n\n"
    "Produce Name: Lettuce\nQuantity: 23\n\n"
    "\nSearch for a specific item\n"
    "0\n24\n48\n"
    "Produce Name: Bananas\nQuantity: 55\n\n"
    "72\n";

// Another inventory left by an earlier run: the names that are not the whole text "Bananas" do not
// match; the bytes after a terminator carry no meaning; a quantity may be negative or large.
const std::string other_inventory =
    record("bananas", std::string("\x01\0\0\0", 4)) + record("Banana", std::string("\x02\0\0\0", 4)) +
    record("Bananas!", std::string("\x03\0\0\0", 4)) + record("Bananas", std::string("\xFF\xFF\xFF\xFF", 4), "junk") +
    record("Kale", std::string("\x00\xCA\x9A\x3B", 4));
const std::string other_listing =
    "Failed to create file\n"
    "Produce Name: bananas\nQuantity: 1\n\n"
    "Produce Name: Banana\nQuantity: 2\n\n"
    "Produce Name: Bananas!\nQuantity: 3\n\n"
    "Produce Name: Bananas\nQuantity: -1\n\n"
    "Produce Name: Kale\nQuantity: 1000000000\n\n"
    "\nSearch for a specific item\n"
    "0\n24\n48\n72\n"
    "Produce Name: Bananas\nQuantity: -1\n\n"
    "96\n";

// A name that fills its whole field with no terminator is printed up to the field's end, never
// further into the record.
const std::string unterminated = std::string(20, 'X') + "AAAA";

const FileCase file_cases[] = {
    // The note file.
    {"notefile_written_and_echoed", "notefile", Before::kFolder, std::nullopt, note, note},
    {"notefile_replaces_earlier_file", "notefile", Before::kFolder, "An older and much longer note\nwith two lines\n",
     note, note},
    {"notefile_folder_missing", "notefile", Before::kNoFolder, std::nullopt,
     "Failed to create file\nFailed to open file to read\n", std::nullopt},
    {"notefile_folder_read_only", "notefile", Before::kLockedFolder, std::nullopt,
     "Failed to create file\nFailed to open file to read\n", std::nullopt},
    {"notefile_earlier_file_echoed", "notefile", Before::kLockedFolder, "An earlier note\n",
     "Failed to create file\nAn earlier note\n", "An earlier note\n"},
    {"notefile_empty_file_echoes_nothing", "notefile", Before::kLockedFolder, "", "Failed to create file\n", ""},
    {"notefile_byte_255_does_not_end_the_echo", "notefile", Before::kLockedFolder,
     "ab\xFF"
     "cd\n\xFF",
     "Failed to create file\nab\xFF"
     "cd\n\xFF",
     "ab\xFF"
     "cd\n\xFF"},
    // A directory cannot be written as a file; on Linux it opens for reading and reads as empty, on
    // Windows it does not open.
    {"notefile_directory_in_place", "notefile", Before::kDirectoryInPlace, std::nullopt, "Failed to create file\n",
     std::nullopt, "Failed to create file\nFailed to open file to read\n"},

    // The inventory file.
    {"stockfile_written_listed_searched", "stockfile", Before::kFolder, std::nullopt, listing, inventory},
    {"stockfile_replaces_earlier_file", "stockfile", Before::kFolder, std::string(200, '\xEE'), listing, inventory},
    {"stockfile_folder_missing", "stockfile", Before::kNoFolder, std::nullopt,
     "Failed to create file\nFailed to open file\n", std::nullopt},
    {"stockfile_folder_read_only", "stockfile", Before::kLockedFolder, std::nullopt,
     "Failed to create file\nFailed to open file\n", std::nullopt},
    {"stockfile_earlier_file_listed", "stockfile", Before::kLockedFolder, inventory,
     "Failed to create file\n" + listing, inventory},
    {"stockfile_other_file_matches_whole_name_only", "stockfile", Before::kLockedFolder, other_inventory, other_listing,
     other_inventory},
    {"stockfile_short_file_whole_records_only", "stockfile", Before::kLockedFolder, inventory.substr(0, 24 * 3 - 1),
     "Failed to create file\n"
     "Produce Name: Apples\nQuantity: 40\n\nProduce Name: Oranges\nQuantity: 30\n\n"
     "\nSearch for a specific item\n0\n24\n",
     inventory.substr(0, 24 * 3 - 1)},
    {"stockfile_empty_file", "stockfile", Before::kLockedFolder, "",
     "Failed to create file\n\nSearch for a specific item\n", ""},
    {"stockfile_unterminated_name", "stockfile", Before::kLockedFolder, unterminated,
     "Failed to create file\nProduce Name: XXXXXXXXXXXXXXXXXXXX\nQuantity: 1094795585\n\n"
     "\nSearch for a specific item\n0\n",
     unterminated},
    {"stockfile_directory_in_place", "stockfile", Before::kDirectoryInPlace, std::nullopt,
     "Failed to create file\n\nSearch for a specific item\n", std::nullopt,
     "Failed to create file\nFailed to open file\n"},
};

INSTANTIATE_TEST_SUITE_P(Table, FileRuns, ::testing::ValuesIn(file_cases), harness::RowName());

}  // namespace
