// The local hub against devices (and service requests) that misbehave, on a live broker: payloads
// nested without end, oversized requests, an owner's requests of the wrong types, a full disk
// under the twins, the longest device id, a device that stops reading its cloud-to-device
// messages, waiting messages over a restart, a device flooding the log, and secrets left readable
// by an earlier run. Every time the hub answers or refuses, and goes on serving everyone else.
//
// The tests share one hub where they need not be apart; a test that needs a hub of its own (a
// restart, a full disk, a fresh state folder or log) stops the shared one, which starts again for
// the next test that asks for it (both listen on port 8883).
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <mosquitto.h>
#include <nlohmann/json.hpp>

#include "local_hub.h"
#include "table.h"
#include "test_device.h"
#include "text_helpers.h"

namespace {

using hubtest::Device;
using hubtest::LocalHub;
using hubtest::read_file;
using hubtest::Received;
using hubtest::ScriptRun;
using nlohmann::json;
using namespace std::chrono_literals;

// ---- The hubs ----

// The hub the tests share (hubtest::SharedHub): a test that starts a LocalHub of its own has port
// 8883 to itself, and the shared one starts again at its next use.
hubtest::SharedHub<> shared;
LocalHub& hub() { return *shared; }

// A hub of a test's own, in a state folder of its own: the shared hub makes way when it starts.
using OwnHub = LocalHub;

json parse(const std::string& text) { return json::parse(text, nullptr, false); }

// A text for a failure message: a long one cut in the middle.
std::string shortened(const std::string& text) {
  if (text.size() <= 300) return text;
  return text.substr(0, 150) + " ... (" + std::to_string(text.size()) + " bytes) ... " + text.substr(text.size() - 150);
}

std::string twin_res(const std::string& status, int rid) {
  return "$iothub/twin/res/" + status + "/?$rid=" + std::to_string(rid);
}

// Whether the hub still serves devices: one more device's twin GET is answered with 200 (also
// that the broker did not restart, when the device has been connected since before).
void expect_served(Device& bystander) {
  ASSERT_FALSE(bystander.disconnected()) << bystander.id() << " lost its connection";
  const std::optional<Received> answer = bystander.twin_request("$iothub/twin/GET/", "");
  ASSERT_TRUE(answer) << "no twin answer for " << bystander.id();
  EXPECT_TRUE(answer->topic.starts_with("$iothub/twin/res/200/")) << answer->topic;
}

// The broker's resident memory in KiB (VmRSS), or -1 when it cannot be read.
long broker_rss_kib(const LocalHub& hub) {
  const std::string pid = read_file(hub.path("broker.pid"));
  for (const std::string& line : hubtest::lines_of(read_file("/proc/" + pid.substr(0, pid.find('\n')) + "/status"))) {
    if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
  }
  return -1;
}

// ---- The service side, by hand ----

// The hub's owner as its scripts log in (hubsim-owner, the password of STATE_DIR/owner.password),
// but sending requests the scripts would never send. The plugin answers every request on
// $hubsim/reply, to this client alone (no subscription needed).
class Owner {
 public:
  explicit Owner(const LocalHub& hub) {
    std::string password = read_file(hub.path("owner.password"));
    while (!password.empty() && std::isspace(static_cast<unsigned char>(password.back()))) password.pop_back();
    client_ = mosquitto_new("hubsim/owner/test", true, this);
    mosquitto_int_option(client_, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V311);
    // A request's last segment goes out at once instead of waiting for the broker's delayed
    // acknowledgement of the one before (tens of milliseconds a request, over a thousand requests).
    mosquitto_int_option(client_, MOSQ_OPT_TCP_NODELAY, 1);
    mosquitto_tls_set(client_, hub.ca_file().c_str(), nullptr, nullptr, nullptr, nullptr);
    mosquitto_username_pw_set(client_, "hubsim-owner", password.c_str());
    mosquitto_connect_callback_set(client_, [](mosquitto*, void* self, int code) {
      static_cast<Owner*>(self)->update([&](Owner& o) { o.connack_ = code; });
    });
    mosquitto_disconnect_callback_set(client_, [](mosquitto*, void* self, int) {
      static_cast<Owner*>(self)->update([](Owner& o) { o.gone_ = true; });
    });
    mosquitto_message_callback_set(client_, [](mosquitto*, void* self, const mosquitto_message* message) {
      if (std::string(message->topic) != "$hubsim/reply") return;
      const std::string text(static_cast<const char*>(message->payload), static_cast<std::size_t>(message->payloadlen));
      static_cast<Owner*>(self)->update([&](Owner& o) { o.replies_.push_back(text); });
    });
    if (mosquitto_connect(client_, "localhost", 8883, 60) != MOSQ_ERR_SUCCESS) gone_ = true;
    mosquitto_loop_start(client_);
    wait([](const Owner& o) { return o.connack_ >= 0 || o.gone_; }, 10s);
  }
  ~Owner() {
    mosquitto_disconnect(client_);
    mosquitto_loop_stop(client_, false);
    mosquitto_destroy(client_);
  }
  Owner(const Owner&) = delete;
  Owner& operator=(const Owner&) = delete;

  bool logged_in() {
    std::lock_guard lock(mutex_);
    return connack_ == 0 && !gone_;
  }

  // Publishes one request (QoS 1) and waits for its answer; none when none came within the limit.
  // Requests go one at a time, so the next reply is this request's.
  std::optional<json> request(const std::string& text, std::chrono::milliseconds limit = 10s) {
    const std::vector<std::optional<json>> answers = requests({text}, limit);
    return answers[0];
  }

  // Publishes the requests one after the other without waiting, then waits for their answers,
  // which come in the order of the requests (one client's messages of one QoS stay in order); an
  // answer that did not come within the limit is none.
  std::vector<std::optional<json>> requests(const std::vector<std::string>& texts, std::chrono::milliseconds limit) {
    std::size_t before = 0;
    update([&](Owner& o) { before = o.replies_.size(); });
    for (const std::string& text : texts) {
      if (mosquitto_publish(client_, nullptr, "$hubsim/request", static_cast<int>(text.size()), text.data(), 1,
                            false) != MOSQ_ERR_SUCCESS)
        break;
    }
    wait([&](const Owner& o) { return o.replies_.size() >= before + texts.size(); }, limit);
    std::vector<std::optional<json>> answers(texts.size());
    std::lock_guard lock(mutex_);
    for (std::size_t i = 0; i < texts.size() && before + i < replies_.size(); ++i) answers[i] = parse(replies_[before + i]);
    return answers;
  }

 private:
  template <typename Change>
  void update(Change change) {
    {
      std::lock_guard lock(mutex_);
      change(*this);
    }
    changed_.notify_all();
  }
  template <typename Done>
  bool wait(Done done, std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return done(*this); });
  }

  mosquitto* client_ = nullptr;
  std::mutex mutex_;
  std::condition_variable changed_;
  int connack_ = -1;
  bool gone_ = false;
  std::vector<std::string> replies_;
};

// ---- Payloads a JSON parser may not survive ----

std::string nested_arrays(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// A reported patch a device should not send, and the status of the hub's answer; the connection
// stays open and the hub goes on serving another device.
struct HostilePatchCase : harness::Row {
  std::string body;
  std::string status;
};

class HostileReportedPatch : public ::testing::TestWithParam<HostilePatchCase> {};

TEST_P(HostileReportedPatch, IsAnsweredAndTheBrokerServesOn) {
  const HostilePatchCase& row = GetParam();
  Device bystander(hub(), "bystander-" + row.name);
  ASSERT_EQ(bystander.connack(), 0);
  bystander.subscribe_all();
  Device device(hub(), "hostile-" + row.name);
  ASSERT_EQ(device.connack(), 0);
  device.subscribe_all();

  // Its first request: $rid=1.
  const std::optional<Received> answer = device.twin_request("$iothub/twin/PATCH/properties/reported/", row.body, 30s);
  ASSERT_TRUE(answer) << "no answer; the device is " << (device.disconnected() ? "disconnected" : "connected");
  EXPECT_EQ(answer->topic, twin_res(row.status, 1));
  EXPECT_FALSE(device.disconnected()) << "the hub closed the connection";
  const std::optional<Received> twin = device.twin_request("$iothub/twin/GET/", "");
  ASSERT_TRUE(twin);
  EXPECT_EQ(parse(twin->payload)["reported"], parse(R"({"$version": 1})")) << twin->payload;
  expect_served(bystander);
}

INSTANTIATE_TEST_SUITE_P(
    Hostile, HostileReportedPatch,
    ::testing::Values(
        // 260 010 bytes, under the 256 KiB a message may have: only its depth is wrong.
        HostilePatchCase{"arrays_nested_130000_deep", R"({"deep":)" + nested_arrays(130000) + "}", "400"},
        // Over 256 KB, under the broker's packet limit (384 KiB): the hub reads it whole and answers.
        HostilePatchCase{"over_256_kb", R"({"big": ")" + std::string(300 * 1000, 'x') + R"("})", "413"}),
    harness::RowName());

// A device answering a direct method call with a payload the hub must not take: the call fails
// with 400 (invoke-method.sh exits 1), and the hub goes on serving.
struct MethodAnswerCase : harness::Row {
  std::string payload;
};

class HostileMethodAnswer : public ::testing::TestWithParam<MethodAnswerCase> {};

TEST_P(HostileMethodAnswer, FailsTheCallWith400AndTheBrokerServesOn) {
  const MethodAnswerCase& row = GetParam();
  Device bystander(hub(), "bystander-method-" + row.name);
  ASSERT_EQ(bystander.connack(), 0);
  bystander.subscribe_all();
  const std::string id = "hostile-method-" + row.name;
  Device device(hub(), id);
  ASSERT_EQ(device.connack(), 0);
  device.subscribe_all();
  device.answer_methods(200, row.payload);
  const ScriptRun run = hub().run_script("invoke-method.sh", {id, "deep", "null", "10"});
  EXPECT_EQ(run.status, 1) << run.out << run.err;
  EXPECT_NE(run.err.find("400"), std::string::npos) << run.err;
  EXPECT_TRUE(device.message_on("$iothub/methods/POST/deep/")) << "the call never reached the device";
  EXPECT_FALSE(device.disconnected());
  expect_served(bystander);
}

INSTANTIATE_TEST_SUITE_P(Hostile, HostileMethodAnswer,
                         ::testing::Values(
                             // 200 000 bytes: also over the 128 KB an answer may have.
                             MethodAnswerCase{"arrays_nested_100000_deep", nested_arrays(100000)},
                             // 120 000 bytes: within the size, so only its depth can refuse it.
                             MethodAnswerCase{"arrays_nested_60000_deep", nested_arrays(60000)}),
                         harness::RowName());

// ---- The owner's requests of the wrong type ----

struct OwnerCase : harness::Row {
  std::string request;  // "ID" stands for the device's id
  int status;
};

class OwnerRequest : public ::testing::TestWithParam<OwnerCase> {};

TEST_P(OwnerRequest, OfTheWrongTypeIsRefusedAndTheHubServesOn) {
  const OwnerCase& row = GetParam();
  const std::string id = "owner-" + row.name;
  // Connected and subscribed to everything: the only reason to refuse is the request itself.
  Device device(hub(), id);
  ASSERT_EQ(device.connack(), 0);
  device.subscribe_all();
  device.answer_methods(200, "{}");
  Owner owner(hub());
  ASSERT_TRUE(owner.logged_in());

  std::string request = row.request;
  for (std::size_t at; (at = request.find("\"ID\"")) != std::string::npos;) request.replace(at, 4, json(id).dump());
  const std::optional<json> answer = owner.request(request);
  ASSERT_TRUE(answer) << "no answer to " << request;
  ASSERT_TRUE(answer->is_object()) << answer->dump();
  EXPECT_EQ(answer->value("status", 0), row.status) << answer->dump();

  // The owner's connection and the hub are still there: a good request is answered, and the
  // device is still served and got nothing of the refused request.
  const std::optional<json> twin = owner.request(json{{"op", "twin"}, {"deviceId", id}}.dump());
  ASSERT_TRUE(twin) << "the owner's next request was not answered";
  EXPECT_EQ(twin->value("status", 0), 200) << twin->dump();
  expect_served(device);
  for (const Received& r : device.received()) {
    EXPECT_TRUE(r.topic.starts_with("$iothub/twin/res/")) << "the device got " << r.topic;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Hostile, OwnerRequest,
    ::testing::Values(
        OwnerCase{"method_timeout_as_text",
                  R"({"op": "method", "deviceId": "ID", "method": "m", "payload": null, "timeout": "30"})", 400},
        OwnerCase{"c2d_properties_as_object",
                  R"({"op": "c2d", "deviceId": "ID", "body": "b", "properties": {"a": "b"}})", 400},
        OwnerCase{"c2d_body_as_number", R"({"op": "c2d", "deviceId": "ID", "body": 5, "properties": []})", 400},
        OwnerCase{"device_id_as_number", R"({"op": "twin", "deviceId": 7})", 400},
        OwnerCase{"not_json", R"({"op": "twin", "deviceId": "ID")", 400}),
    harness::RowName());

// ---- A full disk under the twins ----

// This thread in a mount namespace of its own (the processes it starts inherit it), with a small
// file system mounted on a folder there; both undone at the end.
class PrivateMount {
 public:
  PrivateMount() = default;
  PrivateMount(const PrivateMount&) = delete;
  PrivateMount& operator=(const PrivateMount&) = delete;
  ~PrivateMount() {
    if (!target_.empty()) umount2(target_.c_str(), MNT_DETACH);
    if (original_ >= 0) {
      if (own_namespace_ && setns(original_, CLONE_NEWNS) != 0)
        ADD_FAILURE() << "cannot return to the original mount namespace: " << std::strerror(errno);
      close(original_);
    }
    // Entering a mount namespace sets the root and working folders to its own: back to those of
    // before (a test run in a chroot stays in it).
    if (root_ >= 0 && (fchdir(root_) != 0 || chroot(".") != 0))
      ADD_FAILURE() << "cannot return to the root folder: " << std::strerror(errno);
    if (working_ >= 0 && fchdir(working_) != 0)
      ADD_FAILURE() << "cannot return to the working folder: " << std::strerror(errno);
    for (int folder : {root_, working_}) {
      if (folder >= 0) close(folder);
    }
  }

  // Mounts a tmpfs of this size on the folder; why not, when it cannot.
  std::string mount_tmpfs(const std::string& folder, const std::string& size) {
    root_ = open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
    working_ = open(".", O_PATH | O_DIRECTORY | O_CLOEXEC);
    original_ = open("/proc/thread-self/ns/mnt", O_RDONLY | O_CLOEXEC);
    if (original_ < 0) return std::string("cannot open this thread's mount namespace: ") + std::strerror(errno);
    // A namespace change affects the calling thread alone (and what it starts), not gtest's others.
    if (unshare(CLONE_NEWNS) != 0) return std::string("no mount namespace of its own: ") + std::strerror(errno);
    own_namespace_ = true;
    // Nothing mounted here reaches the machine's namespace.
    // (In a chroot, whose root is no mount point, it cannot: then the test is skipped.)
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
      return std::string("cannot make / private (a chroot?): ") + std::strerror(errno);
    const std::string options = "size=" + size + ",mode=0700";
    if (mount("hubtest", folder.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) != 0)
      return "cannot mount a tmpfs on " + folder + ": " + std::strerror(errno);
    target_ = folder;
    return "";
  }

 private:
  int original_ = -1;
  int root_ = -1;
  int working_ = -1;
  bool own_namespace_ = false;
  std::string target_;
};

// Fills the file system of `path` to its last byte with that file; false when it is not full.
bool fill_to_the_last_byte(const std::string& path) {
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  const std::string block(4096, 'f');
  for (std::size_t piece : {block.size(), std::size_t{1}}) {
    while (write(fd, block.data(), piece) == static_cast<ssize_t>(piece)) {
    }
  }
  fsync(fd);
  close(fd);
  struct statvfs space {};
  return statvfs(path.c_str(), &space) == 0 && space.f_bavail == 0;
}

TEST(FullDisk, TwinChangesAreDurableOrRefused) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root: mounts a small file system of the test's own on the twins";
  OwnHub own;
  PrivateMount mounted;
  const std::string twins = own.path("twins");
  ASSERT_TRUE(std::filesystem::create_directory(twins));
  const std::string why_not = mounted.mount_tmpfs(twins, "64k");
  if (!why_not.empty()) GTEST_SKIP() << why_not;
  ASSERT_NO_FATAL_FAILURE(own.start());

  const json good = parse(R"({"desired": {"wanted": 1, "$version": 2}, "reported": {"kept": 1, "$version": 2}})");
  // Larger than the twin's file and the page it takes: a hub that wrote over the file in place
  // would not find room for them either.
  const std::string large(8000, 'l');
  {
    Device device(own, "full-disk");
    ASSERT_EQ(device.connack(), 0);
    device.subscribe_all();
    const std::optional<Received> kept =
        device.twin_request("$iothub/twin/PATCH/properties/reported/", R"({"kept": 1})");
    ASSERT_TRUE(kept);
    EXPECT_EQ(kept->topic, twin_res("204", 1) + "&$version=2");
    const ScriptRun wanted = own.run_script("update-desired.sh", {"full-disk", R"({"wanted": 1})"});
    EXPECT_EQ(wanted.status, 0) << wanted.err;

    ASSERT_TRUE(fill_to_the_last_byte(twins + "/filler")) << "the file system of " << twins << " is not full";
    const std::optional<Received> lost =
        device.twin_request("$iothub/twin/PATCH/properties/reported/", json{{"lost", large}}.dump());
    ASSERT_TRUE(lost);
    EXPECT_EQ(lost->topic, twin_res("500", 2));
    EXPECT_FALSE(device.disconnected());
    const ScriptRun refused = own.run_script("update-desired.sh", {"full-disk", json{{"lost", large}}.dump()});
    EXPECT_EQ(refused.status, 1) << shortened(refused.out);
    EXPECT_NE(refused.err.find("500"), std::string::npos) << refused.err;

    // The last good twin, with its versions, on both sides.
    const ScriptRun shown = own.run_script("twin.sh", {"full-disk"});
    EXPECT_EQ(shown.status, 0) << shown.err;
    EXPECT_TRUE(parse(shown.out) == (json{{"deviceId", "full-disk"}, {"properties", good}})) << shortened(shown.out);
    const std::optional<Received> twin = device.twin_request("$iothub/twin/GET/", "");
    ASSERT_TRUE(twin);
    EXPECT_TRUE(parse(twin->payload) == good) << shortened(twin->payload);
  }

  // Room again, and a hub started afresh reads what is on the disk: what was answered 204 and 200
  // is there, what was answered 500 is not, and the versions go on from the good ones.
  ASSERT_TRUE(std::filesystem::remove(twins + "/filler"));
  own.stop();
  ASSERT_NO_FATAL_FAILURE(own.start());
  Device device(own, "full-disk");
  ASSERT_EQ(device.connack(), 0);
  device.subscribe_all();
  const std::optional<Received> twin = device.twin_request("$iothub/twin/GET/", "");
  ASSERT_TRUE(twin);
  EXPECT_TRUE(parse(twin->payload) == good) << shortened(twin->payload);
  const std::optional<Received> next = device.twin_request("$iothub/twin/PATCH/properties/reported/", R"({"next": 1})");
  ASSERT_TRUE(next);
  EXPECT_EQ(next->topic, twin_res("204", 2) + "&$version=3");
  own.stop();
}

// ---- The longest device id ----

TEST(LongId, A128CharacterIdKeepsItsTwinOverARestart) {
  std::string id;
  for (int i = 0; i < 64; ++i) id += "a:";
  ASSERT_EQ(id.size(), 128u);
  OwnHub own;
  ASSERT_NO_FATAL_FAILURE(own.start());
  ASSERT_FALSE(hubtest::key_of_device(own, id).empty()) << "add-device.sh did not register " << id;
  {
    Device device(own, id);
    ASSERT_EQ(device.connack(), 0);
    device.subscribe_all();
    const std::optional<Received> patched =
        device.twin_request("$iothub/twin/PATCH/properties/reported/", R"({"long": true})");
    ASSERT_TRUE(patched);
    EXPECT_EQ(patched->topic, twin_res("204", 1) + "&$version=2");
    const ScriptRun desired = own.run_script("update-desired.sh", {id, R"({"short": false})"});
    EXPECT_EQ(desired.status, 0) << desired.err;
    const std::optional<Received> patch = device.message_on("$iothub/twin/PATCH/properties/desired/");
    ASSERT_TRUE(patch);
    EXPECT_EQ(patch->topic, "$iothub/twin/PATCH/properties/desired/?$version=2");
  }
  own.stop();
  ASSERT_NO_FATAL_FAILURE(own.start());
  Device device(own, id);
  ASSERT_EQ(device.connack(), 0);
  device.subscribe_all();
  const std::optional<Received> twin = device.twin_request("$iothub/twin/GET/", "");
  ASSERT_TRUE(twin);
  EXPECT_EQ(parse(twin->payload),
            parse(R"({"desired": {"short": false, "$version": 2}, "reported": {"long": true, "$version": 2}})"))
      << twin->payload;
  own.stop();
}

// ---- Cloud-to-device messages to a device that does not read them ----

TEST(SlowReader, TheHubRefusesPastTheLimitAndKeepsWhatItSent) {
  const std::string id = "slow-reader";
  const std::string inbox = "devices/" + id + "/messages/devicebound/";
  // A session the broker keeps, and a keep-alive longer than the test: only reading stops.
  Device slow(hub(), id, {.clean_session = false, .keepalive_s = 600});
  ASSERT_EQ(slow.connack(), 0);
  ASSERT_EQ(slow.subscribe({inbox + "#"}), std::vector<int>{1});
  slow.pause_reading();
  Device bystander(hub(), "slow-bystander");
  ASSERT_EQ(bystander.connack(), 0);
  bystander.subscribe_all();
  Owner owner(hub());
  ASSERT_TRUE(owner.logged_in());

  constexpr int requests = 1200, limit = 50;
  constexpr long rss_limit_kib = 64 * 1024;
  std::vector<std::string> sent_bodies;
  int wrong = 0;  // requests answered otherwise than expected
  std::string first_wrong;
  long most_rss_kib = 0;
  // In rounds of 100 requests sent at once, the broker's memory read after each round.
  for (int round_start = 0; round_start < requests; round_start += 100) {
    std::vector<std::string> texts;
    std::vector<std::string> bodies;
    for (int i = round_start; i < round_start + 100; ++i) {
      std::string body = "message " + std::to_string(i) + " ";
      body.resize(60 * 1024, static_cast<char>('a' + i % 26));
      // Letters, digits and spaces need no escaping (a serializer built for tests would take seconds).
      texts.push_back(R"({"op":"c2d","deviceId":")" + id + R"(","body":")" + body + R"(","properties":[]})");
      bodies.push_back(std::move(body));
    }
    const std::vector<std::optional<json>> answers = owner.requests(texts, 30s);
    for (int i = round_start; i < round_start + 100; ++i) {
      const std::optional<json>& answer = answers[i - round_start];
      ASSERT_TRUE(answer) << "request " << i << " was not answered";
      const bool as_expected = i < limit ? answer->value("status", 0) == 200 && answer->value("result", "") == "sent"
                                         : answer->value("status", 0) == 403;
      if (!as_expected && wrong++ == 0) first_wrong = "request " + std::to_string(i) + ": " + answer->dump();
      if (i < limit) sent_bodies.push_back(bodies[i - round_start]);
    }
    most_rss_kib = std::max(most_rss_kib, broker_rss_kib(hub()));
    if (round_start % 200 == 100) {
      ASSERT_NO_FATAL_FAILURE(expect_served(bystander)) << "after request " << round_start + 99;
    }
  }
  EXPECT_EQ(wrong, 0) << "requests answered otherwise than expected; the first, " << first_wrong;
  EXPECT_GT(most_rss_kib, 0) << "the broker's memory could not be read";
  EXPECT_LT(most_rss_kib, rss_limit_kib) << "the broker held " << most_rss_kib << " KiB";
  EXPECT_FALSE(slow.disconnected()) << "the hub closed the slow reader's connection";

  // Reading again: the 50 it was sent, in order, and no more (anything more would come before the
  // answer to a request made after the last of them was read).
  slow.resume_reading();
  const std::vector<Received> got = slow.messages_on(inbox, limit, 60s);
  ASSERT_EQ(got.size(), static_cast<std::size_t>(limit));
  ASSERT_EQ(slow.subscribe({"$iothub/twin/res/#"}), std::vector<int>{1});
  ASSERT_TRUE(slow.twin_request("$iothub/twin/GET/", ""));
  std::vector<std::string> bodies;
  for (const Received& r : slow.messages_on(inbox, limit, 0ms)) bodies.push_back(r.payload);
  EXPECT_EQ(bodies.size(), sent_bodies.size());
  EXPECT_TRUE(bodies == sent_bodies) << "the bodies received are not those sent, in their order";
}

TEST(SlowReader, AMessageSentToADeviceThatDropsAwayReachesItWhenItComesBack) {
  const std::string id = "comes-back";
  const std::string inbox = "devices/" + id + "/messages/devicebound/";
  {
    Device device(hub(), id, {.clean_session = false});
    ASSERT_EQ(device.connack(), 0);
    ASSERT_EQ(device.subscribe({inbox + "#"}), std::vector<int>{1});
    // Not read: in the connection when the connection goes.
    device.pause_reading();
    const ScriptRun sent = hub().run_script("send-c2d.sh", {id, "while you were away", "n=1"});
    EXPECT_EQ(sent.status, 0) << sent.err;
    EXPECT_TRUE(sent.out.starts_with("sent: message ")) << sent.out;
    device.drop_connection();
  }
  Device device(hub(), id, {.clean_session = false});
  ASSERT_EQ(device.connack(), 0);
  ASSERT_EQ(device.subscribe({inbox + "#"}), std::vector<int>{1});
  const std::optional<Received> message = device.message_on(inbox);
  ASSERT_TRUE(message) << "the message sent before the connection dropped never came";
  EXPECT_EQ(message->payload, "while you were away");
  EXPECT_TRUE(message->topic.starts_with(inbox + "n=1&")) << message->topic;
}

// ---- Waiting messages over a restart ----

TEST(Restart, WaitingMessagesOutliveIt) {
  OwnHub own;
  ASSERT_NO_FATAL_FAILURE(own.start());
  const std::string id = "waits-over-restart";
  hubtest::key_of_device(own, id);
  const ScriptRun sent = own.run_script("send-c2d.sh", {id, "kept on disk", "colour=red"});
  EXPECT_EQ(sent.status, 0) << sent.err;
  EXPECT_TRUE(sent.out.starts_with("queued: message ")) << sent.out;
  own.stop();
  ASSERT_NO_FATAL_FAILURE(own.start());
  Device device(own, id);
  ASSERT_EQ(device.connack(), 0);
  device.subscribe_all();
  const std::string inbox = "devices/" + id + "/messages/devicebound/";
  const std::optional<Received> message = device.message_on(inbox);
  ASSERT_TRUE(message) << "the waiting message did not outlive the restart";
  EXPECT_EQ(message->payload, "kept on disk");
  EXPECT_TRUE(message->topic.starts_with(inbox + "colour=red&%24.mid=")) << message->topic;
  own.stop();
}

// ---- A device flooding the log ----

TEST(LogFlood, OneDeviceCannotGrowTheLogWithoutBound) {
  // A fresh log, which nothing else writes to meanwhile.
  OwnHub own;
  ASSERT_NO_FATAL_FAILURE(own.start());
  const std::string log = own.path("broker.log");
  Device device(own, "log-flood");
  ASSERT_EQ(device.connack(), 0);
  hubtest::wait_for_text(log, "device 'log-flood' logged in", 10s);
  struct stat before {};
  ASSERT_EQ(stat(log.c_str(), &before), 0);

  const std::string topic = "$iothub/unserved/topic";
  const std::string payload(1024, 'x');
  for (int i = 0; i < 20000; ++i) ASSERT_TRUE(device.publish_at_most_once(topic, payload)) << i;
  // Acknowledged after every message before it (one connection, in order).
  EXPECT_TRUE(device.publish(topic, payload, 120s)) << "the last message was not acknowledged";
  // The log writer writes in order too: once a later line is there, every line before it is.
  { Device marker(own, "log-marker"); }
  const std::string written = hubtest::wait_for_text(log, "device 'log-marker' logged in", 10s);
  ASSERT_NE(written.find("device 'log-marker' logged in"), std::string::npos) << written.substr(0, 2000);

  struct stat after {};
  ASSERT_EQ(stat(log.c_str(), &after), 0);
  ASSERT_EQ(after.st_ino, before.st_ino) << "the log was replaced meanwhile";
  EXPECT_LT(after.st_size - before.st_size, 64 * 1024) << "the log grew by " << after.st_size - before.st_size;
  EXPECT_NE(written.find("hubsim: device 'log-flood' published to '$iothub/unserved/topic', which the hub does not "
                         "serve; dropped\n"),
            std::string::npos)
      << written.substr(0, 2000);
  own.stop();
}

// ---- Secrets left readable ----

TEST(Secrets, StayPrivateWhateverModeEarlierFilesHad) {
  OwnHub own;
  const std::vector<std::string> secrets = {"owner.password", "monitor.password", "registry.json"};
  // An earlier run's registry, whose device must stay registered.
  const std::string registry = R"({"devices": {"earlier": {"key": "MDEyMzQ1Njc4OWFiY2RlZjAxMjM0NTY3ODlhYmNkZWY=",
                                                           "enabled": true}}})";
  for (const std::string& name : secrets) {
    std::ofstream(own.path(name)) << (name == "registry.json" ? registry : "0123456789abcdef") << "\n";
    ASSERT_EQ(chmod(own.path(name).c_str(), 0644), 0) << name;
  }
  const auto mode_of = [&](const std::string& name) {
    struct stat status {};
    return stat(own.path(name).c_str(), &status) == 0 ? static_cast<int>(status.st_mode & 07777) : -1;
  };
  // A loose umask, as a user may have: the scripts must not depend on it.
  const mode_t umask_before = umask(022);
  own.start();
  for (const std::string& name : secrets) EXPECT_EQ(mode_of(name), 0600) << name << " after start.sh";
  EXPECT_FALSE(own.add_device("secret-keeper").empty());
  EXPECT_EQ(mode_of("registry.json"), 0600) << "after add-device.sh";
  own.set_device_enabled("secret-keeper", false);
  EXPECT_EQ(mode_of("registry.json"), 0600) << "after set-device-enabled.sh";
  const json devices = parse(read_file(own.path("registry.json")))["devices"];
  EXPECT_TRUE(devices.contains("earlier") && devices.contains("secret-keeper")) << devices.dump();
  umask(umask_before);
  own.stop();
}

}  // namespace
