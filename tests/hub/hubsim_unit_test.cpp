// Tables of the local hub's own logic, without a broker: JSON read with limits, file names and
// durable files of the state folder, twins, and the services' answers to devices and the owner
// (what they hand the broker to send, and what they log).
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "c2d.h"
#include "hub_log.h"
#include "json_input.h"
#include "registry.h"
#include "services.h"
#include "state_files.h"
#include "table.h"
#include "twin.h"

namespace {

using nlohmann::ordered_json;
namespace fs = std::filesystem;

std::string repeated(const std::string& text, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out += text;
  return out;
}

std::string nested_arrays(std::size_t depth) { return repeated("[", depth) + repeated("]", depth); }

// {"a":{"a":...{"a":1}...}} with `depth` objects.
std::string nested_objects(std::size_t depth) { return repeated("{\"a\":", depth - 1) + "{\"a\":1}" + repeated("}", depth - 1); }

// A folder of the test's own, removed at its end.
class TempFolder {
 public:
  TempFolder() {
    std::string pattern = (fs::temp_directory_path() / "hubsim-unit-XXXXXX").string();
    path_ = mkdtemp(pattern.data());
  }
  ~TempFolder() {
    std::error_code ignored;
    fs::permissions(path_, fs::perms::owner_all, ignored);
    fs::remove_all(path_, ignored);
  }
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

std::string read_whole(const std::string& path) {
  std::ifstream file(path);
  return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

// ---- JSON from outside ----

struct JsonCase : harness::Row {
  std::string text;
  hubsim::JsonRules rules;
  int status;                    // 0: accepted
  std::string problem_part = {};  // for refusals
};

class JsonInputTable : public ::testing::TestWithParam<JsonCase> {};

TEST_P(JsonInputTable, IsReadWithinItsLimitsOrRefusedWithTheHubsStatus) {
  const JsonCase& row = GetParam();
  const hubsim::JsonInput input = hubsim::parse_json(row.text, row.rules);
  EXPECT_EQ(input.status, row.status) << input.problem;
  EXPECT_EQ(input.value.has_value(), row.status == 0);
  if (row.status != 0) {
    EXPECT_NE(input.problem.find(row.problem_part), std::string::npos) << input.problem;
  }
  // Whatever was accepted can be copied and printed: its depth was checked.
  if (input.value) {
    EXPECT_FALSE(ordered_json(*input.value).dump().empty());
  }
}

constexpr hubsim::JsonRules twin_rules = hubsim::patch_rules;
constexpr hubsim::JsonRules plain_rules{1024 * 1024, 10, false};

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
        JsonCase{"empty_name", R"({"":1})", twin_rules, 400, "an empty property name"},
        JsonCase{"names_not_checked_where_not_asked", R"({"$version":1,"a.b":[{"$x":1}]})", plain_rules, 0},
        JsonCase{"deep_where_names_are_free", "{\"a\":" + nested_arrays(100000) + "}", plain_rules, 400, "nested deeper"},
        JsonCase{"not_json", R"({"a": )", twin_rules, 400, "not JSON"},
        JsonCase{"trailing_text", R"({"a":1} x)", twin_rules, 400, "not JSON"},
        JsonCase{"over_the_size", "\"" + std::string(300 * 1024, 'x') + "\"", twin_rules, 413, "over 262144 bytes"},
        JsonCase{"invalid_utf8_in_a_string", "{\"a\":\"\xff\"}", twin_rules, 400, "not JSON"}),
    harness::RowName());

TEST(Hub, JsonThatIsNoJsonAtAllIsToldApartFromJsonOverTheLimits) {
  EXPECT_TRUE(hubsim::parse_json("hello", plain_rules).not_json);
  EXPECT_FALSE(hubsim::parse_json(nested_arrays(11), plain_rules).not_json);
  EXPECT_FALSE(hubsim::parse_json(R"({"a.b":1})", twin_rules).not_json);
}

// ---- Files of the state folder ----

struct FileNameCase : harness::Row {
  std::string id;
  std::string file_name;  // "" where the name is a hash
};

class DeviceFileName : public ::testing::TestWithParam<FileNameCase> {};

TEST_P(DeviceFileName, FitsAFileNameAndKeepsTheNamesOfBefore) {
  const FileNameCase& row = GetParam();
  const std::string name = hubsim::device_file_name(row.id, ".json");
  EXPECT_LE(name.size(), 255u);
  EXPECT_TRUE(name.ends_with(".json"));
  EXPECT_EQ(name.find_first_of("/\\:*?\"<>|"), std::string::npos) << name;
  if (!row.file_name.empty()) {
    EXPECT_EQ(name, row.file_name);
  } else {
    EXPECT_NE(name.find('~'), std::string::npos) << name;
    EXPECT_GE(name.size(), 250u) << name;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Hub, DeviceFileName,
    ::testing::Values(FileNameCase{"plain", "dev-1", "dev-1.json"},
                      FileNameCase{"escaped_as_before", "a:b*c$'%", "a%3Ab%2Ac%24%27%25.json"},
                      FileNameCase{"longest_plain_id", std::string(128, 'L'), std::string(128, 'L') + ".json"},
                      FileNameCase{"longest_id_that_fits_escaped", repeated(":", 83), repeated("%3A", 83) + ".json"},
                      FileNameCase{"longest_escaped_id", repeated("a:", 64), ""},
                      FileNameCase{"just_too_long_escaped", repeated(":", 84), ""}),
    harness::RowName());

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
  EXPECT_EQ(std::distance(fs::directory_iterator(folder.path()), fs::directory_iterator()), 1) << "a new file was left";
  struct stat status {};
  ASSERT_EQ(stat((folder / "twin.json").c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 0777, 0600u);
  // A file whose place is taken by a folder cannot be replaced: the folder stays, no new file is left.
  fs::create_directory(folder / "taken");
  EXPECT_FALSE(hubsim::write_file_durably(folder / "taken", "third\n", error));
  EXPECT_NE(error.find("cannot rename over"), std::string::npos) << error;
  EXPECT_TRUE(fs::is_directory(folder / "taken"));
  EXPECT_EQ(std::distance(fs::directory_iterator(folder.path()), fs::directory_iterator()), 2);
  // In a folder that is gone, nothing is written.
  EXPECT_FALSE(hubsim::write_file_durably(folder / "gone/twin.json", "x", error));
  EXPECT_NE(error.find("cannot create"), std::string::npos) << error;
  EXPECT_EQ(read_whole(folder / "twin.json"), "second\n");
}

TEST(Hub, StateFileReadIsBoundedAndTellsAMissingFileFromAnUnreadableOne) {
  TempFolder folder;
  EXPECT_FALSE(hubsim::read_state_file(folder / "none", 10).exists);
  std::ofstream(folder / "big") << std::string(11, 'x');
  const hubsim::FileRead big = hubsim::read_state_file(folder / "big", 10);
  EXPECT_TRUE(big.exists);
  EXPECT_FALSE(big.text);
  EXPECT_NE(big.error.find("over 10 bytes"), std::string::npos) << big.error;
  fs::create_directory(folder / "folder");
  EXPECT_FALSE(hubsim::read_state_file(folder / "folder", 10).text);
  EXPECT_EQ(hubsim::read_state_file(folder / "big", 11).text, std::string(11, 'x'));
}

// ---- Twins ----

struct TwinFileCase : harness::Row {
  std::string text;
  bool good;
  std::string problem_part = {};
};

class TwinFile : public ::testing::TestWithParam<TwinFileCase> {};

TEST_P(TwinFile, IsReadBackOrRefusedWhole) {
  const TwinFileCase& row = GetParam();
  hubsim::Twin twin;
  twin.reported = {{"kept", true}};
  std::string problem;
  EXPECT_EQ(hubsim::parse_twin_file("dev1", row.text, twin, problem), row.good) << problem;
  if (!row.good) {
    EXPECT_NE(problem.find(row.problem_part), std::string::npos) << problem;
    EXPECT_EQ(twin.reported, (ordered_json{{"kept", true}})) << "a refused file changed the twin";
  }
}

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
        TwinFileCase{"truncated", R"({"desired":{"a":)", false, "not JSON"}),
    harness::RowName());

TEST(Hub, TwinFileKeepsVersionsAndPropertiesOverARoundTrip) {
  hubsim::Twin twin;
  twin.desired = {{"mode", "eco"}};
  twin.desired_version = 7;
  twin.reported = {{"list", {1, 2, {{"x", nullptr}}}}};
  twin.reported_version = 3;
  hubsim::Twin read;
  std::string problem;
  ASSERT_TRUE(hubsim::parse_twin_file("dev1", hubsim::twin_file_text("dev1", twin), read, problem)) << problem;
  EXPECT_EQ(hubsim::twin_document(read), hubsim::twin_document(twin));
}

struct PatchApplyCase : harness::Row {
  std::string before;  // reported properties
  std::string patch;
  int status;
  std::string after = {};  // when applied
};

class ApplyPatch : public ::testing::TestWithParam<PatchApplyCase> {};

TEST_P(ApplyPatch, MergesAndRaisesTheVersionOrRefuses) {
  const PatchApplyCase& row = GetParam();
  hubsim::Twin twin;
  twin.reported = ordered_json::parse(row.before);
  twin.reported_version = 5;
  const hubsim::PatchResult result =
      hubsim::apply_patch(twin, hubsim::Section::reported, ordered_json::parse(row.patch));
  EXPECT_EQ(result.status, row.status) << result.problem;
  if (row.status == 0) {
    EXPECT_EQ(result.next.reported, ordered_json::parse(row.after));
    EXPECT_EQ(result.next.reported_version, 6);
    EXPECT_EQ(result.next.desired_version, 1) << "the other section's version moved";
  }
}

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
        PatchApplyCase{"section_over_32_kb", R"({"a":")" + std::string(20000, 'x') + R"("})",
                       R"({"b":")" + std::string(13000, 'x') + R"("})", 413}),
    harness::RowName());

// ---- The services, as a device and the owner meet them ----

std::vector<std::string> logged;
void keep_line(hubsim::LogLevel, const std::string& line) { logged.push_back(line); }

bool was_logged(const std::string& part) {
  for (const std::string& line : logged) {
    if (line.find(part) != std::string::npos) return true;
  }
  return false;
}

const mosquitto* client(std::uintptr_t n) { return reinterpret_cast<const mosquitto*>(n * 16); }

constexpr const char* key = "aGVsbG8gd29ybGQgdGhpcyBpcyBhIGtleSEhISEhISE=";

// A hub's services over a state folder of the test's own, with registered devices.
class ServicesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    logged.clear();
    hubsim::set_log_sink(keep_line);
    hubsim::reset_log_limits();
    registry_.path = state_ / "registry.json";
    write_registry({"dev1", "dev2", repeated("a:", 64)});
    open(services_);
  }
  void TearDown() override { hubsim::set_log_sink(nullptr); }

  void write_registry(const std::vector<std::string>& ids) {
    ordered_json devices = ordered_json::object();
    for (const std::string& id : ids) devices[id] = {{"key", key}, {"enabled", true}};
    std::ofstream(registry_.path) << ordered_json{{"devices", devices}}.dump();
  }
  void open(hubsim::Services& services, std::size_t c2d_limit = 50) {
    services.open_twins(state_ / "twins");
    services.open_c2d(state_ / "c2d", c2d_limit);
  }
  // A device connected and subscribed to all its inboxes.
  void connect(hubsim::Services& services, std::uintptr_t n, const std::string& id) {
    services.connected(client(n), id);
    for (unsigned inbox : {hubsim::inbox_c2d, hubsim::inbox_twin_responses, hubsim::inbox_desired_patches,
                           hubsim::inbox_method_calls})
      services.subscribed(client(n), inbox);
  }
  std::vector<hubsim::Outgoing> request(hubsim::Services& services, const std::string& id, const std::string& topic,
                                        const std::string& body) {
    services.device_request(id, topic, body.data(), body.size());
    return services.take_outbox();
  }
  // The owner's request, and the one answer it gets.
  ordered_json owner(hubsim::Services& services, const std::string& text) {
    services.owner_request(registry_, "hubsim/owner/1", text.data(), text.size());
    const std::vector<hubsim::Outgoing> out = services.take_outbox();
    for (const hubsim::Outgoing& message : out) {
      if (message.topic == hubsim::owner_reply_topic && message.client_id == "hubsim/owner/1")
        return ordered_json::parse(message.payload);
    }
    return nullptr;
  }
  std::string twin_answer(hubsim::Services& services, const std::string& id, const std::string& rid) {
    const std::vector<hubsim::Outgoing> out = request(services, id, "$iothub/twin/GET/?$rid=" + rid, "");
    return out.size() == 1 ? out[0].payload : "";
  }

  TempFolder state_;
  hubsim::Registry registry_;
  hubsim::Services services_;
};

struct DeviceRequestCase : harness::Row {
  std::string topic;
  std::string body;
  std::string answer_topic;  // "" none
  std::string logged_part;   // what the log says of it
};

class DeviceRequest : public ServicesTest, public ::testing::WithParamInterface<DeviceRequestCase> {};

TEST_P(DeviceRequest, IsAnsweredOnItsTopicWithTheCloudHubsStatus) {
  const DeviceRequestCase& row = GetParam();
  connect(services_, 1, "dev1");
  services_.take_outbox();
  const std::vector<hubsim::Outgoing> out = request(services_, "dev1", row.topic, row.body);
  if (row.answer_topic.empty()) {
    EXPECT_TRUE(out.empty()) << out[0].topic;
  } else {
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].topic, row.answer_topic);
    EXPECT_EQ(out[0].client_id, "dev1");
  }
  if (!row.logged_part.empty()) {
    EXPECT_TRUE(was_logged(row.logged_part)) << ::testing::PrintToString(logged);
  }
  // Nothing refused reached the twin.
  EXPECT_EQ(ordered_json::parse(twin_answer(services_, "dev1", "check"))["reported"], (ordered_json{{"$version", 1}}))
      << row.name;
}

const std::string reported = "$iothub/twin/PATCH/properties/reported/?$rid=";

INSTANTIATE_TEST_SUITE_P(
    Hub, DeviceRequest,
    ::testing::Values(
        DeviceRequestCase{"deep_arrays", reported + "1", "{\"deep\":" + nested_arrays(130000) + "}",
                          "$iothub/twin/res/400/?$rid=1", "malformed reported patch (nested deeper than 10 levels); 400"},
        DeviceRequestCase{"dollar_name_in_an_array", reported + "2", R"({"arr":[{"$x":1}]})",
                          "$iothub/twin/res/400/?$rid=2", "'$x' is not allowed"},
        DeviceRequestCase{"over_256_kb", reported + "3", "{\"a\":\"" + std::string(300 * 1024, 'x') + "\"}",
                          "$iothub/twin/res/413/?$rid=3", "over 262144"},
        DeviceRequestCase{"section_over_32_kb", reported + "4", "{\"a\":\"" + std::string(33 * 1024, 'x') + "\"}",
                          "$iothub/twin/res/413/?$rid=4", "would exceed 32 KB"},
        DeviceRequestCase{"not_json", reported + "5", "{", "$iothub/twin/res/400/?$rid=5", "not JSON"},
        DeviceRequestCase{"unserved_twin_request", "$iothub/twin/PATCH/properties/desired/?$rid=6", "{}",
                          "$iothub/twin/res/400/?$rid=6", "does not serve"},
        DeviceRequestCase{"no_rid", "$iothub/twin/GET/", "", "", "no usable $rid"},
        DeviceRequestCase{"rid_that_would_change_the_topic", "$iothub/twin/GET/?$rid=1/+", "", "", "no usable $rid"},
        DeviceRequestCase{"unserved_topic", "$iothub/unserved", "x", "", "which the hub does not serve; dropped"},
        DeviceRequestCase{"answer_nobody_waits_for", "$iothub/methods/res/200/?$rid=99", "{}", "",
                          "not waiting"}),
    harness::RowName());

TEST_F(ServicesTest, ReportedPatchIsAnsweredWithItsVersionAndOutlivesTheServices) {
  connect(services_, 1, "dev1");
  services_.take_outbox();
  const std::vector<hubsim::Outgoing> out = request(services_, "dev1", reported + "7", R"({"fw":"1.2"})");
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].topic, "$iothub/twin/res/204/?$rid=7&$version=2");
  hubsim::Services again;
  open(again);
  connect(again, 2, "dev1");
  EXPECT_EQ(ordered_json::parse(twin_answer(again, "dev1", "8"))["reported"],
            (ordered_json{{"fw", "1.2"}, {"$version", 2}}));
}

TEST_F(ServicesTest, TwinThatCannotBeSavedIsAnswered500AndStaysAsItWas) {
  const std::string id = repeated("a:", 64);  // its file name is the hashed form
  connect(services_, 1, id);
  services_.take_outbox();
  ASSERT_EQ(request(services_, id, reported + "1", R"({"a":1})")[0].topic, "$iothub/twin/res/204/?$rid=1&$version=2")
      << ::testing::PrintToString(logged);
  EXPECT_EQ(owner(services_, R"({"op":"desired","deviceId":")" + id + R"(","patch":{"d":1}})")["status"], 200);
  // The twins' folder gone: no save can succeed.
  fs::rename(state_ / "twins", state_ / "twins.away");
  EXPECT_EQ(request(services_, id, reported + "2", R"({"a":2})")[0].topic, "$iothub/twin/res/500/?$rid=2");
  const ordered_json refused = owner(services_, R"({"op":"desired","deviceId":")" + id + R"(","patch":{"d":2}})");
  EXPECT_EQ(refused["status"], 500);
  EXPECT_NE(refused["message"].get<std::string>().find("cannot save the twin"), std::string::npos) << refused;
  EXPECT_TRUE(was_logged("cannot save the twin of device"));
  const ordered_json expected = {{"desired", {{"d", 1}, {"$version", 2}}}, {"reported", {{"a", 1}, {"$version", 2}}}};
  EXPECT_EQ(ordered_json::parse(twin_answer(services_, id, "3")), expected);
  // On disk too: the last good twin, found again under its name.
  fs::rename(state_ / "twins.away", state_ / "twins");
  hubsim::Services again;
  open(again);
  connect(again, 2, id);
  EXPECT_EQ(ordered_json::parse(twin_answer(again, id, "4")), expected);
}

TEST_F(ServicesTest, TwinFileThatCannotBeReadIsNeitherAnsweredNorReplaced) {
  fs::create_directories(state_ / "twins");
  std::ofstream(state_ / "twins/dev1.json") << R"({"reported":{"a":)";
  connect(services_, 1, "dev1");
  services_.take_outbox();
  EXPECT_EQ(request(services_, "dev1", "$iothub/twin/GET/?$rid=1", "")[0].topic, "$iothub/twin/res/500/?$rid=1");
  EXPECT_EQ(request(services_, "dev1", reported + "2", R"({"b":1})")[0].topic, "$iothub/twin/res/500/?$rid=2");
  EXPECT_EQ(read_whole(state_ / "twins/dev1.json"), R"({"reported":{"a":)");
  EXPECT_TRUE(was_logged("is not a twin"));
}

struct OwnerCase : harness::Row {
  std::string request;
  int status;
  std::string message_part = {};
};

class OwnerRequest : public ServicesTest, public ::testing::WithParamInterface<OwnerCase> {};

TEST_P(OwnerRequest, IsAnsweredWithTheServicesStatus) {
  const OwnerCase& row = GetParam();
  connect(services_, 1, "dev1");
  services_.take_outbox();
  const ordered_json answer = owner(services_, row.request);
  ASSERT_TRUE(answer.is_object()) << "no answer";
  EXPECT_EQ(answer["status"], row.status) << answer;
  if (!row.message_part.empty()) {
    EXPECT_NE(answer.value("message", "").find(row.message_part), std::string::npos) << answer;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Hub, OwnerRequest,
    ::testing::Values(
        OwnerCase{"timeout_as_text", R"({"op":"method","deviceId":"dev1","method":"m","timeout":"30"})", 400,
                  "whole number"},
        OwnerCase{"timeout_fractional", R"({"op":"method","deviceId":"dev1","method":"m","timeout":1.5})", 400,
                  "whole number"},
        OwnerCase{"timeout_out_of_range", R"({"op":"method","deviceId":"dev1","method":"m","timeout":301})", 400,
                  "1 to 300"},
        OwnerCase{"method_name_with_a_slash", R"({"op":"method","deviceId":"dev1","method":"a/b"})", 400,
                  "not a method name"},
        OwnerCase{"method_name_with_nul", R"({"op":"method","deviceId":"dev1","method":"a\u0000b"})", 400,
                  "not a method name"},
        OwnerCase{"method_name_with_escape", R"({"op":"method","deviceId":"dev1","method":"a\u001bb"})", 400,
                  "not a method name"},
        OwnerCase{"properties_too_long_for_a_topic",
                  R"({"op":"c2d","deviceId":"dev1","body":"","properties":[["k",")" + std::string(65530, 'a') + R"("]]})",
                  413, "too long for a topic"},
        OwnerCase{"deep_payload", R"({"op":"method","deviceId":"dev1","method":"m","payload":)" + nested_arrays(50) + "}",
                  400, "nested deeper"},
        OwnerCase{"properties_as_an_object", R"({"op":"c2d","deviceId":"dev1","body":"b","properties":{"a":"b"}})", 400,
                  "malformed properties"},
        OwnerCase{"property_not_a_pair", R"({"op":"c2d","deviceId":"dev1","body":"b","properties":[["a"]]})", 400,
                  "malformed properties"},
        OwnerCase{"body_not_text", R"({"op":"c2d","deviceId":"dev1","body":5})", 400, "no message body"},
        OwnerCase{"patch_not_an_object", R"({"op":"desired","deviceId":"dev1","patch":[1]})", 400, "not a JSON object"},
        OwnerCase{"patch_with_a_name_refused_in_an_array",
                  R"({"op":"desired","deviceId":"dev1","patch":{"a":[{"$b":1}]}})", 400, "not allowed"},
        OwnerCase{"not_json", "{", 400, "malformed request"},
        OwnerCase{"device_id_not_text", R"({"op":"twin","deviceId":1})", 400, "malformed request"},
        OwnerCase{"device_id_outside_the_rule", R"({"op":"twin","deviceId":"a b"})", 400, "not a valid device id"},
        OwnerCase{"unregistered", R"({"op":"twin","deviceId":"ghost"})", 404, "not registered"},
        OwnerCase{"unknown_op", R"({"op":"reboot","deviceId":"dev1"})", 400, "unknown request"},
        OwnerCase{"over_the_size", R"({"op":"c2d","deviceId":"dev1","body":")" + std::string(1100000, 'x') + "\"}", 413},
        OwnerCase{"twin", R"({"op":"twin","deviceId":"dev1"})", 200}),
    harness::RowName());

TEST_F(ServicesTest, MethodAnswerIsPassedOnOnlyWithinItsLimits) {
  connect(services_, 1, "dev1");
  services_.take_outbox();
  struct Answer {
    std::string body;
    ordered_json reply;
  };
  const std::vector<Answer> answers = {
      {R"({"ok":true})", {{"status", 200}, {"payload", {{"ok", true}}}}},
      {"plain text", {{"status", 200}, {"payload", "plain text"}}},
      {"", {{"status", 200}, {"payload", nullptr}}},
      {nested_arrays(100000), {{"status", 400}, {"message", "the device's answer is malformed"}}},
      {"\"" + std::string(128 * 1024, 'x') + "\"", {{"status", 400}, {"message", "the device's answer is malformed"}}},
  };
  for (const Answer& answer : answers) {
    const std::string call = R"({"op":"method","deviceId":"dev1","method":"m","timeout":5})";
    services_.owner_request(registry_, "hubsim/owner/1", call.data(), call.size());
    const std::vector<hubsim::Outgoing> sent = services_.take_outbox();
    ASSERT_EQ(sent.size(), 1u);
    ASSERT_TRUE(sent[0].topic.starts_with("$iothub/methods/POST/m/?$rid=")) << sent[0].topic;
    const std::string rid = sent[0].topic.substr(sent[0].topic.find("$rid=") + 5);
    const std::vector<hubsim::Outgoing> reply =
        request(services_, "dev1", "$iothub/methods/res/200/?$rid=" + rid, answer.body);
    ASSERT_EQ(reply.size(), 1u);
    EXPECT_EQ(reply[0].client_id, "hubsim/owner/1");
    EXPECT_EQ(ordered_json::parse(reply[0].payload), answer.reply) << answer.body.substr(0, 40);
  }
}

TEST_F(ServicesTest, CloudToDeviceMessagesAreBoundedSentOrKeptAndOutliveTheServices) {
  hubsim::Services services;
  open(services, 3);
  const std::string send = R"({"op":"c2d","deviceId":"dev1","body":"hello","properties":[["k","v w"]]})";
  // Away: kept on disk.
  const ordered_json kept = owner(services, send);
  EXPECT_EQ(kept["result"], "queued") << kept;
  EXPECT_TRUE(fs::exists(state_ / "c2d/dev1.json"));
  // Connected and subscribed: sent at once, and counted for their hour of life.
  hubsim::Services after_restart;
  open(after_restart, 3);
  after_restart.connected(client(1), "dev1");
  after_restart.subscribed(client(1), hubsim::inbox_c2d);
  const std::vector<hubsim::Outgoing> waiting = after_restart.take_outbox();
  ASSERT_EQ(waiting.size(), 1u) << "the kept message did not outlive the services";
  EXPECT_EQ(waiting[0].payload, "hello");
  EXPECT_EQ(waiting[0].qos, 1);
  EXPECT_TRUE(waiting[0].topic.starts_with("devices/dev1/messages/devicebound/k=v%20w&%24.mid=")) << waiting[0].topic;
  EXPECT_FALSE(fs::exists(state_ / "c2d/dev1.json"));
  EXPECT_EQ(owner(after_restart, send)["result"], "sent");
  EXPECT_EQ(owner(after_restart, send)["result"], "sent");
  const ordered_json over = owner(after_restart, send);
  EXPECT_EQ(over["status"], 403) << over;
  EXPECT_NE(over["message"].get<std::string>().find("3 cloud-to-device messages sent or waiting"), std::string::npos);
  // Another device's count is its own.
  EXPECT_EQ(owner(after_restart, R"({"op":"c2d","deviceId":"dev2","body":"x"})")["result"], "queued");
}

TEST_F(ServicesTest, CloudToDeviceMessageThatCannotBeKeptIsRefused500) {
  fs::remove_all(state_ / "c2d");
  std::ofstream(state_ / "c2d") << "a file where the folder was";
  const ordered_json answer = owner(services_, R"({"op":"c2d","deviceId":"dev1","body":"x"})");
  EXPECT_EQ(answer["status"], 500) << answer;
  EXPECT_NE(answer["message"].get<std::string>().find("cannot keep the message"), std::string::npos) << answer;
}

TEST(Hub, WaitingFileIsReadBackOrRefused) {
  const std::vector<hubsim::C2dMessage> messages = {{"m1", "devices/dev1/messages/devicebound/a=b", "body", 99}};
  std::vector<hubsim::C2dMessage> read;
  std::string problem;
  ASSERT_TRUE(hubsim::parse_waiting_file("dev1", hubsim::waiting_file_text("dev1", messages), read, problem)) << problem;
  ASSERT_EQ(read.size(), 1u);
  EXPECT_EQ(read[0].topic, messages[0].topic);
  EXPECT_EQ(read[0].expiry, 99);
  for (const std::string& bad : {hubsim::waiting_file_text("dev2", messages),
                                 std::string(R"({"deviceId":"dev1","messages":[{"messageId":"m","topic":"devices/dev2/messages/devicebound/","body":"","expiry":1}]})"),
                                 std::string(R"({"deviceId":"dev1","messages":[{"topic":"t"}]})"), std::string("[")}) {
    EXPECT_FALSE(hubsim::parse_waiting_file("dev1", bad, read, problem)) << bad;
  }
}

struct RegistryCase : harness::Row {
  std::string text;
  std::vector<std::string> admitted;
};

class RegistryFile : public ::testing::TestWithParam<RegistryCase> {};

TEST_P(RegistryFile, AdmitsOnlyWellFormedEntries) {
  TempFolder folder;
  hubsim::set_log_sink(keep_line);
  hubsim::Registry registry;
  registry.path = folder / "registry.json";
  std::ofstream(registry.path) << GetParam().text;
  hubsim::refresh(registry);
  std::vector<std::string> admitted;
  for (const auto& [id, device] : registry.devices) {
    if (device.enabled) admitted.push_back(id);
  }
  EXPECT_EQ(admitted, GetParam().admitted);
  hubsim::set_log_sink(nullptr);
}

INSTANTIATE_TEST_SUITE_P(
    Hub, RegistryFile,
    ::testing::Values(
        RegistryCase{"good", R"({"devices":{"a":{"key":"k","enabled":true},"b":{"key":"k"}}})", {"a", "b"}},
        RegistryCase{"disabled", R"({"devices":{"a":{"key":"k","enabled":false}}})", {}},
        RegistryCase{"enabled_not_a_boolean", R"({"devices":{"a":{"key":"k","enabled":"yes"},"b":{"key":"k"}}})", {"b"}},
        RegistryCase{"key_not_text", R"({"devices":{"a":{"key":1},"b":{"key":"k"}}})", {"b"}},
        RegistryCase{"id_outside_the_rule", R"({"devices":{"a/b":{"key":"k"},"b":{"key":"k"}}})", {"b"}},
        RegistryCase{"deep", "{\"devices\":{\"a\":{\"key\":\"k\",\"x\":" + nested_arrays(100000) + "}}}", {}},
        RegistryCase{"not_json", "{\"devices\":", {}}),
    harness::RowName());

}  // namespace
