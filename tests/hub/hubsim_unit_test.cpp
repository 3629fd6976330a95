// Tables of the local hub's own logic, without a broker: JSON read with limits, file names and
// durable files of the state folder, twins, waiting messages and the registry. What the hub makes
// of the broker's events is in hub_logic_test.cpp.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "c2d.h"
#include "hub_log.h"
#include "json_input.h"
#include "registry.h"
#include "roster.h"
#include "run_program.h"
#include "state_files.h"
#include "hubsim_tables.h"
#include "table.h"
#include "twin.h"

namespace {

using hubtest::nested_arrays;
using hubtest::nested_objects;
using hubtest::read_whole;
using hubtest::repeated;
using hubtest::TempFolder;

using nlohmann::ordered_json;
namespace fs = std::filesystem;

// ---- JSON from outside ----

struct JsonCase : harness::Row {
  // Rows are plain aggregates filled by position: the first string of a row goes to the base
  // harness::Row, and the strings and numbers after it to these fields in their order. Moving a
  // field shifts the meaning of the rows below, and two neighbours of one type would swap without
  // a compile error.
  std::string text;
  // The limits belong to the row, since the same text can be refused for a patch and taken
  // elsewhere: {"$version":1} fails under twin_rules and passes under plain_rules.
  hubsim::JsonRules rules;
  int status;                    // 0: accepted
  std::string problem_part = {};  // for refusals
};

class JsonInputTable : public ::testing::TestWithParam<JsonCase> {};

TEST_P(JsonInputTable, IsReadWithinItsLimitsOrRefusedWithTheHubsStatus) {
  const JsonCase& row = GetParam();
  const hubsim::JsonInput input = hubsim::parse_json(row.text, row.rules);
  EXPECT_EQ(input.status, row.status) << input.problem;
  // A value is there exactly when the status is 0, so a refusal never comes with a half-read
  // value.
  EXPECT_EQ(input.value.has_value(), row.status == 0);
  if (row.status != 0) {
    // Only a part of the reason is looked for, which leaves the rest of the wording free. An empty
    // problem_part would be found in any text, so a refusal row has to name its part to test the
    // reason at all.
    EXPECT_NE(input.problem.find(row.problem_part), std::string::npos) << input.problem;
  }
  // Whatever was accepted can be copied and printed: its depth was checked.
  if (input.value) {
    // Copying and dumping a nested value recurse once per level, so a value let through with
    // 100000 levels could exhaust the stack here. dump() also throws on a string that is not
    // UTF-8, which makes this a second look at what was accepted.
    EXPECT_FALSE(ordered_json(*input.value).dump().empty());
  }
}

// The hub's own rules for patches, not a copy of them, so a change of the limits there shows up
// here as failing rows.
constexpr hubsim::JsonRules twin_rules = hubsim::patch_rules;
// The same depth of 10 but a larger size, and false for the check of names: '$', '.' and the like
// may stand in a name.
constexpr hubsim::JsonRules plain_rules{1024 * 1024, 10, false};

// The depth counts objects and arrays together. In ten_levels_arrays_and_objects the outer object
// is 1, four arrays make 5, the inner object is 6 and four more arrays make 10, which is accepted;
// a fifth inner array makes 11 and is refused. The rows with 100000 levels and more must come back
// as a plain 400 and not as a crash. over_the_size is 300 * 1024 + 2 = 307202 bytes against
// 262144, and is the one row with status 413.
INSTANTIATE_TEST_SUITE_P(
    Hub, JsonInputTable,
    ::testing::Values(
        JsonCase{"deep_arrays_in_a_patch", "{\"deep\":" + nested_arrays(130000) + "}", twin_rules, 400,
                 "nested deeper than 10"},
        JsonCase{"fifty_nested_arrays", "{\"a\":" + nested_arrays(50) + "}", twin_rules, 400, "nested deeper"},
        JsonCase{"thirty_objects_inside_an_array", "{\"arr\":[" + nested_objects(30) + "]}", twin_rules, 400,
                 "nested deeper"},
        JsonCase{"ten_levels_arrays_and_objects", R"({"a":[[[[{"b":[[[[1]]]]}]]]]})", twin_rules, 0},
        JsonCase{"eleven_levels_arrays_and_objects", R"({"a":[[[[{"b":[[[[[1]]]]]}]]]]})", twin_rules, 400,
                 "nested deeper than 10"},
        JsonCase{"ten_levels", nested_objects(10), twin_rules, 0},
        JsonCase{"eleven_levels", nested_objects(11), twin_rules, 400, "nested deeper than 10"},
        JsonCase{"dollar_name_inside_an_array", R"({"arr":[{"$x":1}]})", twin_rules, 400, "'$x' is not allowed"},
        JsonCase{"dotted_name_inside_an_array", R"({"arr":[{"a.b":2}]})", twin_rules, 400, "'a.b' is not allowed"},
        JsonCase{"space_in_a_nested_name", R"({"a":{"b c":1}})", twin_rules, 400, "'b c' is not allowed"},
        JsonCase{"control_character_in_a_name", "{\"a\\u0001\":1}", twin_rules, 400, "not allowed"},
        // At the edges of what a name may hold: the last control character and DEL are refused,
        // '!' and '~' and whatever lies beyond ASCII taken.
        JsonCase{"last_control_character_in_a_name", "{\"a\\u001f\":1}", twin_rules, 400, "not allowed"},
        JsonCase{"delete_in_a_name", "{\"a\\u007f\":1}", twin_rules, 400, "not allowed"},
        JsonCase{"printable_edges_in_a_name", "{\"!~\":1,\"\xc3\xa9\":2}", twin_rules, 0},
        JsonCase{"empty_name", R"({"":1})", twin_rules, 400, "an empty property name"},
        JsonCase{"names_not_checked_where_not_asked", R"({"$version":1,"a.b":[{"$x":1}]})", plain_rules, 0},
        JsonCase{"deep_where_names_are_free", "{\"a\":" + nested_arrays(100000) + "}", plain_rules, 400, "nested deeper"},
        JsonCase{"not_json", R"({"a": )", twin_rules, 400, "not JSON"},
        JsonCase{"trailing_text", R"({"a":1} x)", twin_rules, 400, "not JSON"},
        JsonCase{"over_the_size", "\"" + std::string(300 * 1024, 'x') + "\"", twin_rules, 413, "over 262144 bytes"},
        JsonCase{"invalid_utf8_in_a_string", "{\"a\":\"\xff\"}", twin_rules, 400, "not JSON"}),
    harness::RowName());

// The flag not_json is set for text that does not parse, and stays false for well-formed JSON that
// breaks a rule: eleven arrays against a depth of 10, or a dotted name where names are checked. A
// caller can thus tell the two apart without reading the problem text.
TEST(Hub, JsonThatIsNoJsonAtAllIsToldApartFromJsonOverTheLimits) {
  EXPECT_TRUE(hubsim::parse_json("hello", plain_rules).not_json);
  EXPECT_FALSE(hubsim::parse_json(nested_arrays(11), plain_rules).not_json);
  EXPECT_FALSE(hubsim::parse_json(R"({"a.b":1})", twin_rules).not_json);
}

// A number from outside is read only as a whole number within the range its use allows: JSON's
// doubles, integers past 64 bits, texts and nulls are refused with a reason instead of converted.
struct WholeNumberCase : harness::Row {
  std::string text;                   // the field "n" of an object, or the object itself if no '{'
  // Both ends belong to the range: with 100 and 599, the numbers 100 and 599 are read while 99 and
  // 600 are refused.
  std::int64_t low, high;
  std::optional<std::int64_t> value;  // nullopt: refused
  // Compared as a whole, unlike problem_part above, and left empty for a number that is read:
  // success must leave no problem text behind.
  std::string problem = {};
};

class WholeNumberTable : public ::testing::TestWithParam<WholeNumberCase> {};

TEST_P(WholeNumberTable, IsReadOnlyWhenItIsAWholeNumberInItsRange) {
  const WholeNumberCase& row = GetParam();
  // Parsed by the library directly, without the hub's limits, because here only the reading of the
  // number is tested.
  const ordered_json object = ordered_json::parse(row.text);
  const hubsim::WholeNumber read = hubsim::whole_number_field(object, "n", row.low, row.high);
  EXPECT_EQ(read.value, row.value) << read.problem;
  EXPECT_EQ(read.problem, row.problem);
  // whole_number takes the value itself, so it is asked only where there is one, and must agree
  // with whole_number_field. The check comes first because operator[] on a const object needs the
  // name to be present; the rows missing and no_object stop here.
  if (object.is_object() && object.contains("n")) {
    EXPECT_EQ(hubsim::whole_number(object["n"], row.low, row.high).value, row.value);
  }
}

// The library picks the stored type from the text. 9223372036854775808, one past INT64_MAX, is
// kept as an unsigned integer and is therefore "out of range", while 18446744073709551616, one
// past 64 bits, becomes a double and is "not a whole number". 200.0 is a double too and is refused
// although its value is whole. In unsigned_against_a_negative_range the 5 is stored as unsigned
// and has to be compared with -10 and -1 without turning those into huge numbers.
INSTANTIATE_TEST_SUITE_P(
    Hub, WholeNumberTable,
    ::testing::Values(
        WholeNumberCase{"status", R"({"n":200})", 100, 599, 200},
        WholeNumberCase{"at_the_low_end", R"({"n":100})", 100, 599, 100},
        WholeNumberCase{"under_the_low_end", R"({"n":99})", 100, 599, std::nullopt, "out of range"},
        WholeNumberCase{"at_the_high_end", R"({"n":599})", 100, 599, 599},
        WholeNumberCase{"over_the_high_end", R"({"n":600})", 100, 599, std::nullopt, "out of range"},
        WholeNumberCase{"negative", R"({"n":-5})", -10, 10, -5},
        WholeNumberCase{"double_past_every_integer", R"({"n":8e22})", 100, 599, std::nullopt, "not a whole number"},
        WholeNumberCase{"negative_double_past_every_integer", R"({"n":-2.9e24})", INT64_MIN, INT64_MAX, std::nullopt,
                        "not a whole number"},
        WholeNumberCase{"whole_double", R"({"n":200.0})", 100, 599, std::nullopt, "not a whole number"},
        WholeNumberCase{"text", R"({"n":"200"})", 100, 599, std::nullopt, "not a number"},
        WholeNumberCase{"boolean", R"({"n":true})", 0, 1, std::nullopt, "not a number"},
        WholeNumberCase{"null", R"({"n":null})", 0, 1, std::nullopt, "not a number"},
        WholeNumberCase{"largest_signed", R"({"n":9223372036854775807})", 1, INT64_MAX, INT64_MAX},
        WholeNumberCase{"smallest_signed", R"({"n":-9223372036854775808})", INT64_MIN, 0, INT64_MIN},
        WholeNumberCase{"unsigned_past_signed", R"({"n":9223372036854775808})", 1, INT64_MAX, std::nullopt,
                        "out of range"},
        WholeNumberCase{"largest_unsigned", R"({"n":18446744073709551615})", INT64_MIN, INT64_MAX, std::nullopt,
                        "out of range"},
        WholeNumberCase{"past_64_bits", R"({"n":18446744073709551616})", INT64_MIN, INT64_MAX, std::nullopt,
                        "not a whole number"},
        WholeNumberCase{"unsigned_against_a_negative_range", R"({"n":5})", -10, -1, std::nullopt, "out of range"},
        WholeNumberCase{"missing", R"({"m":1})", 0, 1, std::nullopt, "missing"},
        WholeNumberCase{"no_object", R"([1])", 0, 1, std::nullopt, "not an object"}),
    harness::RowName());

// ---- Files of the state folder ----

struct FileNameCase : harness::Row {
  std::string id;
  std::string file_name;  // "" where the name is a hash
  // Where the name is a hash and it is known: the name every twin of that id was saved under.
  std::string hashed_name = {};
};

class DeviceFileName : public ::testing::TestWithParam<FileNameCase> {};

TEST_P(DeviceFileName, FitsAFileNameAndKeepsTheNamesOfBefore) {
  const FileNameCase& row = GetParam();
  const std::string name = hubsim::device_file_name(row.id, ".json");
  // 255 bytes is the longest file name that the usual Linux file systems take; the ending ".json"
  // counts towards it.
  EXPECT_LE(name.size(), 255u);
  EXPECT_TRUE(name.ends_with(".json"));
  // Besides the path separators these are the characters Windows does not allow in a file name, so
  // a state folder can be kept on or copied to such a disk.
  EXPECT_EQ(name.find_first_of("/\\:*?\"<>|"), std::string::npos) << name;
  if (!row.file_name.empty()) {
    EXPECT_EQ(name, row.file_name);
  } else {
    // '~' is not among the characters of a valid device id (see id_rule below), so a hashed name
    // cannot meet the name of an id that was merely escaped.
    EXPECT_NE(name.find('~'), std::string::npos) << name;
    // The start of the id is kept as far as it fits. Dropping a split escape of three bytes costs
    // at most two of them, so a hashed name stays close to 255 bytes.
    EXPECT_GE(name.size(), 250u) << name;
    if (!row.hashed_name.empty()) {
      EXPECT_EQ(name, row.hashed_name);
    }
  }
}

// A ':' becomes the three bytes "%3A". 61 of them and 67 plain letters give 183 + 67 + 5 for
// ".json" = 255, which still fits; 62 and 65 give 256 and are hashed. '~', 32 hex digits and
// ".json" take 38 bytes, which leaves 217 for the start: 186 + 31 in that row. For 84 colons 217
// is not a multiple of 3, so 72 escapes (216 bytes) stay and the name has 254 bytes. The hashes
// are written out because another hash would no longer find the twins already saved.
INSTANTIATE_TEST_SUITE_P(
    Hub, DeviceFileName,
    ::testing::Values(FileNameCase{"plain", "dev-1", "dev-1.json"},
                      FileNameCase{"escaped_as_before", "a:b*c$'%", "a%3Ab%2Ac%24%27%25.json"},
                      FileNameCase{"longest_plain_id", std::string(128, 'L'), std::string(128, 'L') + ".json"},
                      FileNameCase{"longest_id_that_fits_escaped", repeated(":", 83), repeated("%3A", 83) + ".json"},
                      // Escaped to exactly the longest name (255 bytes), and to one byte more: then the
                      // start is cut to leave a name of exactly the longest length again.
                      FileNameCase{"escaped_to_the_longest_name", repeated(":", 61) + repeated("L", 67),
                                   repeated("%3A", 61) + repeated("L", 67) + ".json"},
                      FileNameCase{"escaped_one_over_the_longest_name", repeated(":", 62) + repeated("L", 65), "",
                                   repeated("%3A", 62) + repeated("L", 31) + "~4d38c50553ad2fefc2f639d724236145.json"},
                      FileNameCase{"longest_escaped_id", repeated("a:", 64), "",
                                   repeated("a%3A", 54) + "a~21b91584a9ddaf5da9f0ac08c3bd4643.json"},
                      // The cut falls inside an escape, which goes whole.
                      FileNameCase{"just_too_long_escaped", repeated(":", 84), "",
                                   repeated("%3A", 72) + "~330ffa1e10cb06ee442a3e1cf9e428d6.json"}),
    harness::RowName());

// 127 colons escape to 381 bytes, so the ids differ only far behind the place where the start is
// cut. The five names can differ only if the hash covers the whole id and not just the part that
// is kept.
TEST(Hub, LongIdsOfOneStartGetFileNamesOfTheirOwn) {
  std::set<std::string> names;
  for (char last : std::string("abc:*")) names.insert(hubsim::device_file_name(repeated(":", 127) + last, ".json"));
  EXPECT_EQ(names.size(), 5u);
}

TEST(Hub, DurableWriteReplacesAFileOrLeavesTheOldOneWhole) {
  TempFolder folder;
  std::string error;
  ASSERT_TRUE(hubsim::write_file_durably(folder / "twin.json", "first\n", error)) << error;
  ASSERT_TRUE(hubsim::write_file_durably(folder / "twin.json", "second\n", error)) << error;
  EXPECT_EQ(read_whole(folder / "twin.json"), "second\n");
  // Exactly one entry means that the file the text was first written to has taken the place of
  // twin.json and does not lie beside it.
  EXPECT_EQ(std::distance(fs::directory_iterator(folder.path()), fs::directory_iterator()), 1) << "a new file was left";
  // The word struct is needed here, because stat is also the name of the function called below.
  struct stat status {};
  ASSERT_EQ(stat((folder / "twin.json").c_str(), &status), 0);
  // The mask drops the file type and leaves the permission bits: the owner may read and write,
  // nobody else may do anything.
  EXPECT_EQ(status.st_mode & 0777, 0600u);
  // A file whose place is taken by a folder cannot be replaced: the folder stays, no new file is left.
  fs::create_directory(folder / "taken");
  // A file cannot be renamed over a folder, so this write fails at its last step but one, when the
  // new file already exists and has to be removed again.
  EXPECT_FALSE(hubsim::write_file_durably(folder / "taken", "third\n", error));
  EXPECT_NE(error.find("cannot rename over"), std::string::npos) << error;
  EXPECT_TRUE(fs::is_directory(folder / "taken"));
  // The two entries are twin.json and the folder taken.
  EXPECT_EQ(std::distance(fs::directory_iterator(folder.path()), fs::directory_iterator()), 2);
  // In a folder that is gone, nothing is written.
  EXPECT_FALSE(hubsim::write_file_durably(folder / "gone/twin.json", "x", error));
  EXPECT_NE(error.find("cannot create"), std::string::npos) << error;
  EXPECT_EQ(read_whole(folder / "twin.json"), "second\n");
}

// ---- The steps of a durable write ----

// What the probe did (durable_write_probe with sync_shim.c preloaded), and the flushes, renames and
// removals it made, in their order; under HUB_SYNC_FAIL=`fail` where that is not empty.
struct WriteSteps {
  // How the probe ended: whether it exited by itself, its exit status and what it wrote to its
  // error output.
  harness::Outcome outcome;
  // One entry for each line of the shim's log, such as "fsync PATH", "rename FROM TO" or "unlink
  // PATH"; a step that was made to fail ends in " failed".
  std::vector<std::string> steps;
};

// Runs the probe as a program of its own, since a preloaded library takes effect only when a
// program starts and could not watch this test's own calls. The arguments are "write", a path and
// the text, or "remove" and a path.
WriteSteps durable_write_steps(const std::vector<std::string>& args, const std::string& fail = "") {
  // The log gets a folder apart from the state folder, so that it is not counted among the files a
  // write leaves behind.
  TempFolder log_folder;
  const std::string log = log_folder / "steps";
  // Null when the variable is not set, and a std::string must not be made from null. Options that
  // are set are kept, and the one for the link order is added behind them.
  const char* asan_options = std::getenv("ASAN_OPTIONS");
  harness::Launch launch{.program = DURABLE_WRITE_PROBE, .args = args};
  // The sanitizers' runtime wants to be loaded first; for the shim the order does not matter.
  launch.env = {{"LD_PRELOAD", HUB_SYNC_SHIM},
                {"HUB_SYNC_LOG", log},
                {"HUB_SYNC_FAIL", fail},
                {"ASAN_OPTIONS", std::string(asan_options ? asan_options : "") + ":verify_asan_link_order=0"}};
  // The probe has ended when this returns, so the log read next is complete.
  WriteSteps run{harness::run(launch), {}};
  std::istringstream lines(read_whole(log));
  for (std::string line; std::getline(lines, line);) run.steps.push_back(line);
  return run;
}

// Counts the direct entries of a folder. Hidden names such as ".new-..." count as well, which is
// what lets the tests notice a new file left behind; only "." and ".." are skipped.
std::size_t entries_of(const std::string& folder) {
  return static_cast<std::size_t>(std::distance(fs::directory_iterator(folder), fs::directory_iterator()));
}

// A write is on the disk only once the new file is flushed before it takes the old one's name, and
// the folder (which holds the name) after that; a step left out or moved changes nothing else that
// can be seen.
TEST(Hub, DurableWriteFlushesTheNewFileBeforeItsRenameAndTheFolderAfter) {
  TempFolder state;
  // The steps are compared with whole paths as text, so the folder is taken in its canonical form,
  // free of symbolic links.
  const std::string folder = fs::canonical(state.path()).string();
  const std::string twin = folder + "/twin.json";
  // The stream is a temporary and is closed at the end of the statement, so the old text is in the
  // file before the probe starts.
  std::ofstream(twin) << "old\n";
  const WriteSteps written = durable_write_steps({"write", twin, "new\n"});
  ASSERT_TRUE(written.outcome.exited && written.outcome.exit_status == 0) << written.outcome.err;
  // Stops the test if the count is wrong, because the lines below index all three steps.
  ASSERT_EQ(written.steps.size(), 3u) << ::testing::PrintToString(written.steps);
  // The path behind the first space of "fsync PATH". Its random part cannot be known beforehand,
  // so it is taken from the log and must come back as the source of the rename: what was flushed
  // is what takes the name.
  const std::string flushed = written.steps[0].substr(written.steps[0].find(' ') + 1);
  // The new file lies in the same folder as the old one. A rename replaces a file in one step only
  // within one file system.
  EXPECT_TRUE(written.steps[0].starts_with("fsync " + folder + "/.new-")) << written.steps[0];
  EXPECT_EQ(written.steps[1], "rename " + flushed + " " + twin);
  EXPECT_EQ(written.steps[2], "fsync " + folder);
  EXPECT_EQ(read_whole(twin), "new\n");

  const WriteSteps removed = durable_write_steps({"remove", twin});
  ASSERT_TRUE(removed.outcome.exited && removed.outcome.exit_status == 0) << removed.outcome.err;
  // A removal writes no new file, so the only flush is that of the folder, and it must follow the
  // unlink to put the missing name on the disk.
  EXPECT_EQ(removed.steps, (std::vector<std::string>{"unlink " + twin, "fsync " + folder}));
  EXPECT_FALSE(fs::exists(twin));
}

// One step of the write is made to fail, and the row says what the caller is told and which text
// the file then holds.
struct FailedStepCase : harness::Row {
  std::string fail;          // HUB_SYNC_FAIL
  std::string error_part;    // of the error the write gives
  std::string left;          // what the file holds afterwards
};

class DurableWriteStep : public ::testing::TestWithParam<FailedStepCase> {};

// Each step is checked: its failure fails the write, and the new file is never left beside the old.
TEST_P(DurableWriteStep, ThatFailsFailsTheWrite) {
  const FailedStepCase& row = GetParam();
  TempFolder state;
  const std::string folder = fs::canonical(state.path()).string();
  const std::string twin = folder + "/twin.json";
  std::ofstream(twin) << "old\n";
  const WriteSteps run = durable_write_steps({"write", twin, "new\n"}, row.fail);
  // The probe must end by itself with status 1; an end by a signal would not count as a reported
  // failure.
  EXPECT_TRUE(run.outcome.exited && run.outcome.exit_status == 1) << run.outcome.err;
  EXPECT_NE(run.outcome.err.find(row.error_part), std::string::npos) << run.outcome.err;
  EXPECT_EQ(read_whole(twin), row.left);
  // Only twin.json may remain. Where the flush or the rename fails, the write has to remove its
  // new file itself.
  EXPECT_EQ(entries_of(folder), 1u) << "a new file was left";
  // Shows that the shim really failed a step. Without it, a probe that fails for some other reason
  // could pass for the case under test.
  bool failed_step = false;
  for (const std::string& step : run.steps) failed_step = failed_step || step.ends_with(" failed");
  EXPECT_TRUE(failed_step) << ::testing::PrintToString(run.steps);
}

// The steps run in the order flush, rename, flush of the folder. A failure of the first two
// therefore leaves "old", and a failure of the third comes when "new" is already in place. The
// slash in "cannot flush /" begins the file's path and keeps this message apart from "cannot flush
// the folder of".
INSTANTIATE_TEST_SUITE_P(
    Hub, DurableWriteStep,
    ::testing::Values(FailedStepCase{"new_file_not_flushed", "fsync-file", "cannot flush /", "old\n"},
                      FailedStepCase{"not_renamed", "rename", "cannot rename over", "old\n"},
                      // The new text is in place but not known to be on the disk: the hub must not
                      // say it has it.
                      FailedStepCase{"folder_not_flushed", "fsync-folder", "cannot flush the folder of", "new\n"}),
    harness::RowName());

// The unlink comes before the flush, so the failure does not mean that the file is still there. It
// means that its absence is not known to be on the disk, and the caller must not report the
// removal as done.
TEST(Hub, DurableRemovalFailsWhenItsFolderCannotBeFlushed) {
  TempFolder state;
  const std::string twin = fs::canonical(state.path()).string() + "/twin.json";
  std::ofstream(twin) << "old\n";
  const WriteSteps run = durable_write_steps({"remove", twin}, "fsync-folder");
  EXPECT_TRUE(run.outcome.exited && run.outcome.exit_status == 1) << run.outcome.err;
  EXPECT_NE(run.outcome.err.find("cannot flush the folder of"), std::string::npos) << run.outcome.err;
}

TEST(Hub, StateFileReadIsBoundedAndTellsAMissingFileFromAnUnreadableOne) {
  TempFolder folder;
  // A missing file is told by exists alone, so a caller can treat it as a fresh start, while a
  // file that is there but cannot be read gives an error.
  EXPECT_FALSE(hubsim::read_state_file(folder / "none", 10).exists);
  std::ofstream(folder / "big") << std::string(11, 'x');
  const hubsim::FileRead big = hubsim::read_state_file(folder / "big", 10);
  EXPECT_TRUE(big.exists);
  // No text at all rather than the first 10 bytes: a cut-off state file would otherwise pass for a
  // whole one.
  EXPECT_FALSE(big.text);
  EXPECT_NE(big.error.find("over 10 bytes"), std::string::npos) << big.error;
  fs::create_directory(folder / "folder");
  // A folder can be opened for reading on Linux, but reading from it fails; it must give no text,
  // not an empty one.
  EXPECT_FALSE(hubsim::read_state_file(folder / "folder", 10).text);
  // The limit itself is allowed: 11 bytes are read with a limit of 11 and were refused above with
  // 10.
  EXPECT_EQ(hubsim::read_state_file(folder / "big", 11).text, std::string(11, 'x'));
}

// ---- Twins ----

struct TwinFileCase : harness::Row {
  std::string text;
  bool good;
  // Looked for only in refusals, and left empty in the rows that are read.
  std::string problem_part = {};
};

class TwinFile : public ::testing::TestWithParam<TwinFileCase> {};

TEST_P(TwinFile, IsReadBackOrRefusedWhole) {
  const TwinFileCase& row = GetParam();
  hubsim::Twin twin;
  // A mark to recognise the twin by. The library reads a braced list of pairs that start with a
  // string as an object, so this is {"kept":true}. A refused file must leave it as it is, which
  // means that the twin is filled only after the whole file was checked.
  twin.reported = {{"kept", true}};
  std::string problem;
  EXPECT_EQ(hubsim::parse_twin_file("dev1", row.text, twin, problem), row.good) << problem;
  if (!row.good) {
    EXPECT_NE(problem.find(row.problem_part), std::string::npos) << problem;
    EXPECT_EQ(twin.reported, (ordered_json{{"kept", true}})) << "a refused file changed the twin";
  }
}

// A file without a device id is taken, while one with another id is refused. The size rows build
// the section {"a":"..."}, whose signs around the text take 8 bytes: 32 * 1024 - 8 letters make
// exactly 32768 bytes, and one letter more makes 32769.
INSTANTIATE_TEST_SUITE_P(
    Hub, TwinFile,
    ::testing::Values(
        TwinFileCase{"written_today", hubsim::twin_file_text("dev1", hubsim::Twin{}), true},
        TwinFileCase{"written_before_the_id_was_kept", R"({"desired":{"a":1,"$version":4},"reported":{"$version":2}})",
                     true},
        TwinFileCase{"another_devices", hubsim::twin_file_text("dev2", hubsim::Twin{}), false, "another device"},
        TwinFileCase{"version_of_the_wrong_type", R"({"desired":{"$version":"4"}})", false, "version"},
        TwinFileCase{"section_not_an_object", R"({"reported":[1]})", false, "not an object"},
        TwinFileCase{"too_deep", "{\"desired\":{\"a\":" + nested_arrays(20) + "}}", false, "nested deeper"},
        // What the hub would write back of it could not be read again.
        TwinFileCase{"section_over_32_kb", R"({"reported":{"a":")" + std::string(33 * 1024, 'x') + R"("}})", false,
                     "over 32 KB"},
        // {"a":"..."} of exactly 32 KB, and one byte more.
        TwinFileCase{"section_of_exactly_32_kb", R"({"reported":{"a":")" + std::string(32 * 1024 - 8, 'x') + R"("}})",
                     true},
        TwinFileCase{"section_one_over_32_kb", R"({"reported":{"a":")" + std::string(32 * 1024 - 7, 'x') + R"("}})",
                     false, "over 32 KB"},
        TwinFileCase{"truncated", R"({"desired":{"a":)", false, "not JSON"}),
    harness::RowName());

TEST(Hub, TwinFileKeepsVersionsAndPropertiesOverARoundTrip) {
  hubsim::Twin twin;
  twin.desired = {{"mode", "eco"}};
  // The versions of the two sections differ, so that equal numbers cannot hide a mix-up between
  // them.
  twin.desired_version = 7;
  // This is {"list":[1,2,{"x":null}]}. A null inside an array is a value to be kept and not the
  // removal that it means in a patch.
  twin.reported = {{"list", {1, 2, {{"x", nullptr}}}}};
  twin.reported_version = 3;
  hubsim::Twin read;
  std::string problem;
  ASSERT_TRUE(hubsim::parse_twin_file("dev1", hubsim::twin_file_text("dev1", twin), read, problem)) << problem;
  // The twins are compared by the documents made from them, so this sees what twin_document puts
  // into one.
  EXPECT_EQ(hubsim::twin_document(read), hubsim::twin_document(twin));
}

struct PatchApplyCase : harness::Row {
  std::string before;  // reported properties
  std::string patch;
  int status;
  // The whole section after the merge; left empty for refusals, where only the status is checked.
  std::string after = {};  // when applied
};

class ApplyPatch : public ::testing::TestWithParam<PatchApplyCase> {};

// The patched twin comes back in result.next, which is looked at only when the status is 0.
TEST_P(ApplyPatch, MergesAndRaisesTheVersionOrRefuses) {
  const PatchApplyCase& row = GetParam();
  hubsim::Twin twin;
  twin.reported = ordered_json::parse(row.before);
  twin.reported_version = 5;
  const hubsim::PatchResult result =
      hubsim::apply_patch(twin, hubsim::Section::reported, ordered_json::parse(row.patch));
  EXPECT_EQ(result.status, row.status) << result.problem;
  if (row.status == 0) {
    // ordered_json compares the order of the names as well, so the row after must list kept
    // properties in their old order and new ones behind them, as in {"x":1,"z":3}.
    EXPECT_EQ(result.next.reported, ordered_json::parse(row.after));
    // One more than the 5 set above: an accepted patch raises the version by one, however many
    // properties it changes.
    EXPECT_EQ(result.next.reported_version, 6);
    EXPECT_EQ(result.next.desired_version, 1) << "the other section's version moved";
  }
}

// In objects_merge x is not named and stays, y is null and goes, z is new and joins; arrays are
// replaced whole instead. The size limit holds for the merged section and not for the patch: in
// section_over_32_kb the parts hold 20000 and 13000 letters and fit alone, but together they make
// 33015 bytes against 32768.
INSTANTIATE_TEST_SUITE_P(
    Hub, ApplyPatch,
    ::testing::Values(
        PatchApplyCase{"null_removes", R"({"a":1,"b":2})", R"({"a":null})", 0, R"({"b":2})"},
        PatchApplyCase{"objects_merge", R"({"s":{"x":1,"y":2}})", R"({"s":{"y":null,"z":3}})", 0,
                       R"({"s":{"x":1,"z":3}})"},
        PatchApplyCase{"new_object_leaves_out_nulls", R"({})", R"({"s":{"x":null,"y":1}})", 0, R"({"s":{"y":1}})"},
        PatchApplyCase{"array_replaces", R"({"a":[1,2]})", R"({"a":[3]})", 0, R"({"a":[3]})"},
        PatchApplyCase{"not_an_object", R"({})", R"([1])", 400},
        PatchApplyCase{"name_refused_inside_an_array", R"({})", R"({"a":[{"b.c":1}]})", 400},
        PatchApplyCase{"section_of_exactly_32_kb", R"({})", R"({"a":")" + std::string(32 * 1024 - 8, 'x') + R"("})", 0,
                       R"({"a":")" + std::string(32 * 1024 - 8, 'x') + R"("})"},
        PatchApplyCase{"section_one_over_32_kb", R"({})", R"({"a":")" + std::string(32 * 1024 - 7, 'x') + R"("})", 413},
        PatchApplyCase{"section_over_32_kb", R"({"a":")" + std::string(20000, 'x') + R"("})",
                       R"({"b":")" + std::string(13000, 'x') + R"("})", 413}),
    harness::RowName());

TEST(Hub, WaitingFileIsReadBackOrRefused) {
  // The fields are the message id, the topic, the body and the expiry. The topic carries a
  // property, a=b, behind its last slash, which must survive the round trip.
  const std::vector<hubsim::C2dMessage> messages = {{"m1", "devices/dev1/messages/devicebound/a=b", "body", 99}};
  std::vector<hubsim::C2dMessage> read;
  std::string problem;
  ASSERT_TRUE(hubsim::parse_waiting_file("dev1", hubsim::waiting_file_text("dev1", messages), read, problem)) << problem;
  ASSERT_EQ(read.size(), 1u);
  EXPECT_EQ(read[0].topic, messages[0].topic);
  EXPECT_EQ(read[0].expiry, 99);
  // Refused are a file of another device, a message whose topic belongs to another device although
  // the file's id is right, a message without its other fields, and text that is not JSON. The
  // second matters because such a message would reach the wrong device.
  for (const std::string& bad : {hubsim::waiting_file_text("dev2", messages),
                                 std::string(R"({"deviceId":"dev1","messages":[{"messageId":"m","topic":"devices/dev2/messages/devicebound/","body":"","expiry":1}]})"),
                                 std::string(R"({"deviceId":"dev1","messages":[{"topic":"t"}]})"), std::string("[")}) {
    EXPECT_FALSE(hubsim::parse_waiting_file("dev1", bad, read, problem)) << bad;
  }
}

// Takes the place of the log sink while a registry is read, so that expected complaints do not
// fill the test's output.
void drop_line_of_registry(hubsim::LogLevel, const std::string&) {}

// The students' names beside the ids, as add-class.sh keeps them; an entry of before, without one,
// has none.
TEST(RegistryFile, KeepsTheStudentsNames) {
  hubsim::set_log_sink(drop_line_of_registry);
  const auto devices = hubsim::parse_registry(
      R"({"devices":{"s01":{"key":"k","enabled":true,"name":"Anna Müller"},"s02":{"key":"k","enabled":false}}})");
  // The sink is taken away before the first ASSERT, which returns from the test when it fails and
  // would otherwise leave the sink in place for the tests that follow.
  hubsim::set_log_sink(nullptr);
  ASSERT_EQ(devices.size(), 2u);
  EXPECT_EQ(devices.at("s01").name, "Anna Müller");
  EXPECT_EQ(devices.at("s02").name, "");
  EXPECT_FALSE(devices.at("s02").enabled);
}

struct RegistryCase : harness::Row {
  std::string text;
  // The ids in the order in which the registry walks its devices, because the lists are compared
  // element by element.
  std::vector<std::string> admitted;
};

// The rows run under the suite name Hub/RegistryFile, from the prefix of their instantiation, so
// they do not clash with the plain TEST of RegistryFile above, which has no fixture.
class RegistryFile : public ::testing::TestWithParam<RegistryCase> {};

void drop_line(hubsim::LogLevel, const std::string&) {}

TEST_P(RegistryFile, AdmitsOnlyWellFormedEntries) {
  TempFolder folder;
  hubsim::set_log_sink(drop_line);
  hubsim::Registry registry;
  registry.path = folder / "registry.json";
  std::ofstream(registry.path) << GetParam().text;
  // refresh reads the file that registry.path names, so the path is set and the file written and
  // closed before this call.
  hubsim::refresh(registry);
  std::vector<std::string> admitted;
  for (const auto& [id, device] : registry.devices) {
    // An entry that was left out and one that was kept but disabled look the same here: neither is
    // admitted.
    if (device.enabled) admitted.push_back(id);
  }
  EXPECT_EQ(admitted, GetParam().admitted);
  hubsim::set_log_sink(nullptr);
}

// A malformed entry costs only itself: b is still admitted beside an a whose key, name or enabled
// has the wrong type. A file that is not JSON or is nested too deep admits nobody. An entry
// without enabled counts as enabled, but the text "yes" is refused and not taken for true.
INSTANTIATE_TEST_SUITE_P(
    Hub, RegistryFile,
    ::testing::Values(
        RegistryCase{"good", R"({"devices":{"a":{"key":"k","enabled":true},"b":{"key":"k"}}})", {"a", "b"}},
        RegistryCase{"disabled", R"({"devices":{"a":{"key":"k","enabled":false}}})", {}},
        RegistryCase{"enabled_not_a_boolean", R"({"devices":{"a":{"key":"k","enabled":"yes"},"b":{"key":"k"}}})", {"b"}},
        RegistryCase{"key_not_text", R"({"devices":{"a":{"key":1},"b":{"key":"k"}}})", {"b"}},
        RegistryCase{"names_and_none", R"({"devices":{"a":{"key":"k","enabled":true,"name":"Anna"},"b":{"key":"k"}}})",
                     {"a", "b"}},
        RegistryCase{"name_not_text", R"({"devices":{"a":{"key":"k","name":1},"b":{"key":"k"}}})", {"b"}},
        RegistryCase{"id_outside_the_rule", R"({"devices":{"a/b":{"key":"k"},"b":{"key":"k"}}})", {"b"}},
        RegistryCase{"deep", "{\"devices\":{\"a\":{\"key\":\"k\",\"x\":" + nested_arrays(100000) + "}}}", {}},
        RegistryCase{"not_json", "{\"devices\":", {}}),
    harness::RowName());

// ---- Rosters (add-class.sh) ----

// A connection file's name as the test gives it: the id, lower-cased ids meeting as on Windows.
std::string file_of_id(const std::string& id) { return id + ".connection"; }

struct RosterCase : harness::Row {
  std::string text;
  bool csv;
  std::vector<std::pair<std::string, std::string>> devices;  // id and name; none when refused
  // N is the line on which the record starts, counted from 1 with comments and empty lines
  // included; 0 stands for the roster as a whole.
  std::vector<std::string> problems;                          // "N: why" in the file's order
};

class RosterText : public ::testing::TestWithParam<RosterCase> {};

TEST_P(RosterText, GivesTheDevicesWithNamesOrEveryProblemInOrder) {
  const RosterCase& row = GetParam();
  // The function for file names is handed in, because read_roster needs the names to find two ids
  // whose files would meet.
  const hubsim::Roster roster = hubsim::read_roster(row.text, file_of_id);
  EXPECT_EQ(roster.csv, row.csv);
  std::vector<std::pair<std::string, std::string>> devices;
  for (const hubsim::RosterEntry& entry : roster.entries) {
    devices.emplace_back(entry.id, entry.name);
    EXPECT_EQ(entry.file, entry.id + ".connection");
  }
  // Entries and problems are both compared whole, so a row with problems also checks that no
  // device at all is given, not even from its good lines.
  EXPECT_EQ(devices, row.devices);
  std::vector<std::string> problems;
  for (const hubsim::RosterProblem& problem : roster.problems)
    problems.push_back(std::to_string(problem.line) + ": " + problem.why);
  EXPECT_EQ(problems, row.problems);
}

// Starts with a space because the messages put it straight behind the quoted id.
const std::string id_rule = " is not a valid device id (1 to 128 characters from A-Z a-z 0-9 -._:@=!,()*$'%)";
// Its length comes from the hub's constant, while name_one_over expects "over 200 bytes" in words,
// so a change of the limit needs a change there too.
const std::string longest_name(hubsim::max_student_name_size, 'n');

// A header with a known column makes a roster CSV; otherwise the first space ends the id, so "c,d
// Name, With Comma" has the id c,d. A column Device wins over ID, and an empty half of a name
// leaves no space. The mark \xEF\xBB\xBF is a literal of its own because the C of "Class" is a hex
// digit and would be read into the last escape. nul_byte passes its length, 8, since the text
// would otherwise end at the NUL.
INSTANTIATE_TEST_SUITE_P(
    Hub, RosterText,
    ::testing::Values(
        // The header that a plain reading registered as a device, and rows with commas in them.
        RosterCase{"csv_with_a_header", "id,name\ns01,Mueller\ns02,Okafor\n", true,
                   {{"s01", "Mueller"}, {"s02", "Okafor"}}, {}},
        RosterCase{"csv_as_a_school_exports_it",
                   "\xEF\xBB\xBF" "Class,Username,Full Name,Email\r\n3b,anna.m,\"Mueller, Anna\",a@school\r\n"
                   "3b,ben.o,\"Ben \"\"Benny\"\" Okafor\",b@school\r\n\r\n",
                   true, {{"anna.m", "Mueller, Anna"}, {"ben.o", "Ben \"Benny\" Okafor"}}, {}},
        RosterCase{"csv_with_semicolons_and_first_and_last_names",
                   "ID;First Name;Last Name\n s01 ; Anna ;Müller\ns02;;Okafor\ns03;;\n", true,
                   {{"s01", "Anna Müller"}, {"s02", "Okafor"}, {"s03", ""}}, {}},
        RosterCase{"csv_with_a_line_end_in_a_quoted_name", "id,name\ns01,\"Anna\nMueller\"\ns02,Bo\n", true, {},
                   {"2: the name holds a control character"}},
        RosterCase{"csv_device_column_before_id", "ID,Device,Name\n17,ada,Ada\n", true, {{"ada", "Ada"}}, {}},
        RosterCase{"csv_id_column_alone", "# Thursday\nID\nada\n", true, {{"ada", ""}}, {}},
        RosterCase{"plain_ids_and_names", "# class 3b\r\n\r\n  ada  Ada Lovelace \r\nbrian\nc,d Name, With Comma\n",
                   false, {{"ada", "Ada Lovelace"}, {"brian", ""}, {"c,d", "Name, With Comma"}}, {}},
        RosterCase{"plain_without_a_line_end", "ada", false, {{"ada", ""}}, {}},
        RosterCase{"every_bad_line_in_order",
                   "ok-1\na/b\nok-2\nok-1 again\n" + std::string(129, 'x') + "\nDev\ndev\n", false, {},
                   {"2: 'a/b'" + id_rule, "4: 'ok-1' is there twice (first on line 1)",
                    "5: '" + std::string(129, 'x') + "'" + id_rule,
                    "7: 'dev' and 'Dev' (line 6) differ only in upper and lower case, and Windows would take their "
                    "files for one"}},
        RosterCase{"csv_every_bad_record_in_order",
                   "id,name\n,Nobody\n\"a\"x,A\nb\"c,B\nok,\"unclosed\n", true, {},
                   {"2: no id in the column 'id'",
                    "3: text after a closing quote (a quote inside a quoted field is written twice: \"\")",
                    "4: a quote inside a field that does not start with one", "5: a quoted field is not closed"}},
        RosterCase{"name_at_its_limit", "s01 " + longest_name + "\n", false, {{"s01", longest_name}}, {}},
        RosterCase{"name_one_under", "s01 " + longest_name.substr(1) + "\n", false,
                   {{"s01", longest_name.substr(1)}}, {}},
        RosterCase{"name_one_over", "s01 " + longest_name + "n\n", false, {}, {"1: the name is over 200 bytes"}},
        RosterCase{"name_not_utf8", "id,name\ns01,M\xFC" "ller\n", true, {},
                   {"2: the name is not UTF-8 text (save the roster as UTF-8)"}},
        RosterCase{"nul_byte", std::string("ada\nb\0b\n", 8), false, {}, {"2: a NUL byte (is it a text file?)"}},
        RosterCase{"nothing", "# only a comment\n\n", false, {}, {"0: no device id in it"}}),
    harness::RowName());

// A roster is read whole, up to its size: exactly at it, one under and one over.
TEST(RosterText, IsReadUpToItsSize) {
  // The limit itself is still read; only one byte more is refused.
  for (const std::size_t size : {hubsim::max_roster_size - 1, hubsim::max_roster_size, hubsim::max_roster_size + 1}) {
    std::string text = "ada\n";
    // "ada" and its line end take 4 bytes and the last line end 1, so size - 5 signs of '#' fill
    // up to exactly size.
    text += std::string(size - text.size() - 1, '#') + "\n";  // a comment to the end
    ASSERT_EQ(text.size(), size);
    const hubsim::Roster roster = hubsim::read_roster(text, file_of_id);
    if (size <= hubsim::max_roster_size) {
      EXPECT_TRUE(roster.problems.empty()) << size;
      ASSERT_EQ(roster.entries.size(), 1u) << size;
    } else {
      // A roster over the limit gives this one problem and no entries, though its first line alone
      // would be a valid device.
      ASSERT_EQ(roster.problems.size(), 1u);
      EXPECT_EQ(roster.problems[0].why, "it is over 1024 KiB");
      EXPECT_TRUE(roster.entries.empty());
    }
  }
}

}  // namespace
