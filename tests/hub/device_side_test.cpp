// What the local hub serves a device beyond telemetry, driven the way the cloud hub's
// documentation describes it: device twins, direct methods and cloud-to-device messages, the
// service side through hubsim's scripts (twin.sh, update-desired.sh, invoke-method.sh,
// send-c2d.sh), the device side by a plain MQTT client of our own. Also: which topics a device
// reaches, dated and preview API versions, a disabled device cut off, a clean broker log.
#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <condition_variable>
#include <ctime>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <mosquitto.h>
#include <nlohmann/json.hpp>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "local_hub.h"
#include "table.h"
#include "text_helpers.h"

namespace {

using hubtest::read_file;
using hubtest::ScriptRun;
using nlohmann::json;
using namespace std::chrono_literals;

hubtest::LocalHub* hub = nullptr;
std::map<std::string, std::string> keys;  // device id -> key, of the devices registered so far

class HubEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    mosquitto_lib_init();
    hub = new hubtest::LocalHub;
    ASSERT_NO_FATAL_FAILURE(hub->start());
  }
  void TearDown() override {
    hub->stop();
    delete hub;
    mosquitto_lib_cleanup();
  }
};
const auto* const environment = ::testing::AddGlobalTestEnvironment(new HubEnvironment);

// Registers the device on first use; gives its key.
std::string key_of_device(const std::string& id) {
  if (!keys.contains(id)) keys[id] = hubtest::key_of(hub->add_device(id));
  return keys[id];
}

std::string percent_encoded(const std::string& text) {
  std::string out;
  char hex[4];
  for (const unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      std::snprintf(hex, sizeof hex, "%%%02X", c);
      out += hex;
    }
  }
  return out;
}

// A device's password, signed here with OpenSSL (hubsim_test checks sas-token.sh's against the
// plugin; here many devices log in, and the script would cost most of the time).
std::string password_of(const std::string& id) {
  const std::string key = key_of_device(id);
  std::vector<unsigned char> raw(key.size());
  const int raw_size =
      EVP_DecodeBlock(raw.data(), reinterpret_cast<const unsigned char*>(key.data()), static_cast<int>(key.size()));
  const int padding = static_cast<int>(std::count(key.begin(), key.end(), '='));
  const std::string resource = percent_encoded("localhost/devices/" + id);
  const std::string expiry = std::to_string(static_cast<long long>(std::time(nullptr)) + 600);
  const std::string message = resource + "\n" + expiry;
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int mac_size = 0;
  HMAC(EVP_sha256(), raw.data(), raw_size - padding, reinterpret_cast<const unsigned char*>(message.data()),
       message.size(), mac, &mac_size);
  std::string signature(4 * ((mac_size + 2) / 3) + 1, '\0');
  signature.resize(static_cast<std::size_t>(
      EVP_EncodeBlock(reinterpret_cast<unsigned char*>(signature.data()), mac, static_cast<int>(mac_size))));
  return "SharedAccessSignature sr=" + resource + "&sig=" + percent_encoded(signature) + "&se=" + expiry;
}

struct Received {
  std::string topic;
  std::string payload;
};

// A device of our own on libmosquitto, with its network loop on a thread of its own. It keeps
// every message it receives and, when told to, answers each direct method call.
class Device {
 public:
  explicit Device(const std::string& id, const std::string& api_version = "2021-04-12") : id_(id) {
    const std::string password = password_of(id);
    client_ = mosquitto_new(id.c_str(), true, this);
    mosquitto_int_option(client_, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V311);
    mosquitto_tls_set(client_, hub->ca_file().c_str(), nullptr, nullptr, nullptr, nullptr);
    const std::string user = "localhost/" + id + "/?api-version=" + api_version + "&DeviceClientType=hubtest";
    mosquitto_username_pw_set(client_, user.c_str(), password.c_str());
    mosquitto_connect_callback_set(client_, [](mosquitto*, void* self, int code) {
      static_cast<Device*>(self)->update([&](Device& d) { d.connack_ = code; });
    });
    mosquitto_disconnect_callback_set(client_, [](mosquitto*, void* self, int) {
      static_cast<Device*>(self)->update([](Device& d) { d.disconnected_ = true; });
    });
    mosquitto_subscribe_callback_set(client_, [](mosquitto*, void* self, int, int count, const int* granted) {
      static_cast<Device*>(self)->update([&](Device& d) { d.granted_.assign(granted, granted + count); });
    });
    mosquitto_publish_callback_set(client_, [](mosquitto*, void* self, int) {
      static_cast<Device*>(self)->update([](Device& d) { ++d.acked_; });
    });
    mosquitto_message_callback_set(client_, [](mosquitto* client, void* self, const mosquitto_message* message) {
      static_cast<Device*>(self)->on_message(client, message);
    });
    if (mosquitto_connect(client_, "localhost", 8883, 60) != MOSQ_ERR_SUCCESS) disconnected_ = true;
    mosquitto_loop_start(client_);
    wait([](const Device& d) { return d.connack_ >= 0 || d.disconnected_; });
  }
  ~Device() {
    mosquitto_disconnect(client_);
    mosquitto_loop_stop(client_, false);
    mosquitto_destroy(client_);
  }
  Device(const Device&) = delete;
  Device& operator=(const Device&) = delete;

  int connack() const { return connack_; }
  bool disconnected() {
    std::lock_guard lock(mutex_);
    return disconnected_;
  }

  // Subscribes and gives the granted QoS of each filter (128: refused), in order.
  std::vector<int> subscribe(const std::vector<std::string>& filters) {
    std::vector<char*> pointers;
    for (const std::string& filter : filters) pointers.push_back(const_cast<char*>(filter.c_str()));
    update([](Device& d) { d.granted_.clear(); });
    mosquitto_subscribe_multiple(client_, nullptr, static_cast<int>(filters.size()), pointers.data(), 1, 0, nullptr);
    wait([](const Device& d) { return !d.granted_.empty() || d.disconnected_; });
    std::lock_guard lock(mutex_);
    return granted_;
  }
  // The four subscriptions a device SDK makes for twins, methods and cloud-to-device messages.
  void subscribe_all() {
    const std::vector<int> granted =
        subscribe({"$iothub/twin/res/#", "$iothub/twin/PATCH/properties/desired/#", "$iothub/methods/POST/#",
                   "devices/" + id_ + "/messages/devicebound/#"});
    EXPECT_EQ(granted, (std::vector<int>{1, 1, 1, 1})) << id_;
  }

  // Publishes with QoS 1 and waits for the hub's acknowledgement (false: none came).
  bool publish(const std::string& topic, const std::string& payload) {
    int before = 0;
    update([&](Device& d) { before = d.acked_; });
    mosquitto_publish(client_, nullptr, topic.c_str(), static_cast<int>(payload.size()), payload.data(), 1, false);
    return wait([before](const Device& d) { return d.acked_ > before || d.disconnected_; }) && !disconnected();
  }

  // The first message received (since the start) on a topic starting with this prefix; waits for it.
  std::optional<Received> message_on(const std::string& prefix, std::chrono::milliseconds limit = 10s) {
    std::optional<Received> found;
    wait(
        [&](const Device& d) {
          for (const Received& r : d.received_) {
            if (r.topic.starts_with(prefix)) {
              found = r;
              return true;
            }
          }
          return false;
        },
        limit);
    return found;
  }
  std::vector<Received> received() {
    std::lock_guard lock(mutex_);
    return received_;
  }

  // A twin request and its answer: the answer's topic and payload.
  std::optional<Received> twin_request(const std::string& request, const std::string& payload) {
    const std::string rid = std::to_string(++rid_);
    EXPECT_TRUE(publish(request + "?$rid=" + rid, payload)) << request;
    std::optional<Received> answer;
    wait([&](const Device& d) {
      for (const Received& r : d.received_) {
        if (r.topic.starts_with("$iothub/twin/res/") &&
            (r.topic.ends_with("?$rid=" + rid) || r.topic.find("?$rid=" + rid + "&") != std::string::npos)) {
          answer = r;
          return true;
        }
      }
      return false;
    });
    return answer;
  }

  // From now on every method call is answered with this status and payload.
  void answer_methods(int status, const std::string& payload) {
    update([&](Device& d) {
      d.method_status_ = status;
      d.method_payload_ = payload;
    });
  }

  bool wait_until_disconnected(std::chrono::milliseconds limit) {
    return wait([](const Device& d) { return d.disconnected_; }, limit);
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
  bool wait(const std::function<bool(const Device&)>& done, std::chrono::milliseconds limit = 10s) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return done(*this); });
  }
  void on_message(mosquitto* client, const mosquitto_message* message) {
    Received r{message->topic,
               std::string(static_cast<const char*>(message->payload), static_cast<std::size_t>(message->payloadlen))};
    int status = -1;
    std::string answer;
    update([&](Device& d) {
      d.received_.push_back(r);
      status = d.method_status_;
      answer = d.method_payload_;
    });
    const std::size_t rid = r.topic.find("?$rid=");
    if (status >= 0 && r.topic.starts_with("$iothub/methods/POST/") && rid != std::string::npos) {
      const std::string topic = "$iothub/methods/res/" + std::to_string(status) + "/" + r.topic.substr(rid);
      mosquitto_publish(client, nullptr, topic.c_str(), static_cast<int>(answer.size()), answer.data(), 1, false);
    }
  }

  std::string id_;
  mosquitto* client_ = nullptr;
  std::mutex mutex_;
  std::condition_variable changed_;
  int connack_ = -1;
  bool disconnected_ = false;
  int acked_ = 0;
  int rid_ = 0;
  std::vector<int> granted_;
  std::vector<Received> received_;
  int method_status_ = -1;
  std::string method_payload_;
};

json parse(const std::string& text) { return json::parse(text, nullptr, false); }

std::string broker_log() { return read_file(hub->path("broker.log")); }

// ---- Twins ----

TEST(Twin, RoundTripWithVersionsOnTheDeviceAndTheServiceSide) {
  Device device("twin-round");
  ASSERT_EQ(device.connack(), 0);
  device.subscribe_all();
  const std::optional<Received> fresh = device.twin_request("$iothub/twin/GET/", "");
  ASSERT_TRUE(fresh);
  EXPECT_TRUE(fresh->topic.starts_with("$iothub/twin/res/200/?$rid=")) << fresh->topic;
  EXPECT_EQ(parse(fresh->payload), parse(R"({"desired": {"$version": 1}, "reported": {"$version": 1}})"));

  const std::optional<Received> patched =
      device.twin_request("$iothub/twin/PATCH/properties/reported/", R"({"firmware": "1.2", "state": {"on": true}})");
  ASSERT_TRUE(patched);
  EXPECT_TRUE(patched->topic.starts_with("$iothub/twin/res/204/?$rid=")) << patched->topic;
  EXPECT_TRUE(patched->topic.ends_with("&$version=2")) << patched->topic;

  const ScriptRun desired = hub->run_script("update-desired.sh", {"twin-round", R"({"interval": 5})"});
  EXPECT_EQ(desired.status, 0) << desired.err;
  const json expected = parse(R"({"desired": {"interval": 5, "$version": 2},
                                  "reported": {"firmware": "1.2", "state": {"on": true}, "$version": 2}})");
  const std::optional<Received> again = device.twin_request("$iothub/twin/GET/", "");
  ASSERT_TRUE(again);
  EXPECT_EQ(parse(again->payload), expected);
  const ScriptRun shown = hub->run_script("twin.sh", {"twin-round"});
  EXPECT_EQ(shown.status, 0) << shown.err;
  EXPECT_EQ(parse(shown.out), (json{{"deviceId", "twin-round"}, {"properties", expected}})) << shown.out;
  EXPECT_FALSE(device.disconnected());
}

// A sequence of reported patches from a fresh device: the status of each and the reported
// properties at the end.
struct PatchCase : harness::Row {
  std::vector<std::string> patches;
  std::vector<std::string> statuses;
  std::string reported;  // JSON, with its $version
};

class ReportedPatch : public ::testing::TestWithParam<PatchCase> {};

TEST_P(ReportedPatch, IsMergedOrAnsweredWithAnError) {
  const PatchCase& row = GetParam();
  Device device("reported-" + row.name);
  ASSERT_EQ(device.connack(), 0);
  device.subscribe_all();
  for (std::size_t i = 0; i < row.patches.size(); ++i) {
    const std::optional<Received> answer =
        device.twin_request("$iothub/twin/PATCH/properties/reported/", row.patches[i]);
    ASSERT_TRUE(answer) << row.patches[i];
    EXPECT_TRUE(answer->topic.starts_with("$iothub/twin/res/" + row.statuses[i] + "/?$rid=")) << answer->topic;
  }
  const std::optional<Received> twin = device.twin_request("$iothub/twin/GET/", "");
  ASSERT_TRUE(twin);
  EXPECT_EQ(parse(twin->payload)["reported"], parse(row.reported)) << twin->payload;
  EXPECT_FALSE(device.disconnected()) << "the hub closed the connection";
}

const std::string big_value(33 * 1024, 'x');

INSTANTIATE_TEST_SUITE_P(
    Twin, ReportedPatch,
    ::testing::Values(PatchCase{"null_removes_a_key",
                                {R"({"a": 1, "b": 2})", R"({"a": null})"},
                                {"204", "204"},
                                R"({"b": 2, "$version": 3})"},
                      PatchCase{"nested_objects_merge",
                                {R"({"s": {"x": 1, "y": 2}})", R"({"s": {"y": null, "z": 3}})"},
                                {"204", "204"},
                                R"({"s": {"x": 1, "z": 3}, "$version": 3})"},
                      PatchCase{"malformed_json", {R"({"a": )"}, {"400"}, R"({"$version": 1})"},
                      PatchCase{"not_an_object", {"[1, 2]"}, {"400"}, R"({"$version": 1})"},
                      PatchCase{"key_with_a_dot", {R"({"a.b": 1})"}, {"400"}, R"({"$version": 1})"},
                      PatchCase{"over_32_kb", {R"({"big": ")" + big_value + R"("})"}, {"413"}, R"({"$version": 1})"}),
    harness::RowName());

TEST(Twin, RequestTheHubDoesNotServeIsAnsweredNotCut) {
  Device device("twin-unserved");
  ASSERT_EQ(device.connack(), 0);
  device.subscribe_all();
  const std::optional<Received> answer = device.twin_request("$iothub/twin/PATCH/properties/desired/", "{}");
  ASSERT_TRUE(answer);
  EXPECT_TRUE(answer->topic.starts_with("$iothub/twin/res/400/")) << answer->topic;
  EXPECT_FALSE(device.disconnected());
  EXPECT_NE(broker_log().find("made a twin request the hub does not serve"), std::string::npos);
}

TEST(Twin, DesiredPatchReachesASubscribedDeviceAndWaitsForOneAway) {
  {
    Device device("desired");
    ASSERT_EQ(device.connack(), 0);
    device.subscribe_all();
    const ScriptRun sent = hub->run_script("update-desired.sh", {"desired", R"({"mode": "eco", "level": 3})"});
    EXPECT_EQ(sent.status, 0) << sent.err;
    EXPECT_EQ(sent.out, "desired properties of 'desired' at version 2; the patch was sent to the device");
    const std::optional<Received> patch = device.message_on("$iothub/twin/PATCH/properties/desired/");
    ASSERT_TRUE(patch);
    EXPECT_EQ(patch->topic, "$iothub/twin/PATCH/properties/desired/?$version=2");
    EXPECT_EQ(parse(patch->payload), parse(R"({"mode": "eco", "level": 3, "$version": 2})"));
  }
  // Away: kept in the twin, seen by the device's next GET, and by a hub started again.
  const ScriptRun kept = hub->run_script("update-desired.sh", {"desired", R"({"level": null, "fan": true})"});
  EXPECT_EQ(kept.status, 0) << kept.err;
  EXPECT_NE(kept.out.find("at version 3; the device is not subscribed"), std::string::npos) << kept.out;
  hub->stop();
  ASSERT_NO_FATAL_FAILURE(hub->start());
  Device device("desired");
  ASSERT_EQ(device.connack(), 0);
  device.subscribe_all();
  const std::optional<Received> twin = device.twin_request("$iothub/twin/GET/", "");
  ASSERT_TRUE(twin);
  EXPECT_EQ(parse(twin->payload)["desired"], parse(R"({"mode": "eco", "fan": true, "$version": 3})"));
  EXPECT_TRUE(device.received().size() == 1) << "a desired patch was sent to a device that was away";
}

TEST(Twin, ServiceScriptsRefuseBadInput) {
  key_of_device("twin-input");
  const ScriptRun not_object = hub->run_script("update-desired.sh", {"twin-input", "[1]"});
  EXPECT_EQ(not_object.status, 1);
  EXPECT_NE(not_object.err.find("is not a JSON object"), std::string::npos) << not_object.err;
  const ScriptRun unknown = hub->run_script("twin.sh", {"ghost"});
  EXPECT_EQ(unknown.status, 1);
  EXPECT_EQ(unknown.err, "twin.sh: 404: device 'ghost' is not registered");
}

// ---- Direct methods ----

struct MethodCase : harness::Row {
  std::string device;             // the device called; "" none connected
  bool subscribed;                // to $iothub/methods/POST/#
  int answer_status;              // how the device answers; -1 not at all
  std::string answer;             // its answer's payload
  std::vector<std::string> args;  // METHOD [PAYLOAD_JSON] [TIMEOUT_S]; a payload "-" is `input`
  int exit_status;
  std::string out;         // the script's standard output, as JSON (when the device answered)
  std::string error = {};  // part of its standard error
  bool called = true;      // whether the device got the call
  std::string input = {};  // the script's standard input
};

class Method : public ::testing::TestWithParam<MethodCase> {};

TEST_P(Method, CallIsAnsweredOrFailsAsTheCloudHubDoes) {
  const MethodCase& row = GetParam();
  const std::string id = "method-" + row.name;
  key_of_device(id);
  std::unique_ptr<Device> device;
  if (!row.device.empty()) {
    device = std::make_unique<Device>(id);
    ASSERT_EQ(device->connack(), 0);
    if (row.subscribed) device->subscribe_all();
    device->answer_methods(row.answer_status, row.answer);
  }
  std::vector<std::string> args = {id};
  args.insert(args.end(), row.args.begin(), row.args.end());
  const auto started = std::chrono::steady_clock::now();
  const ScriptRun run = hub->run_script("invoke-method.sh", args, row.input);
  const auto took = std::chrono::steady_clock::now() - started;
  EXPECT_EQ(run.status, row.exit_status) << run.out << run.err;
  if (!row.out.empty()) {
    EXPECT_EQ(parse(run.out), parse(row.out)) << run.out;
  }
  if (!row.error.empty()) {
    EXPECT_NE(run.err.find(row.error), std::string::npos) << run.err;
  }
  // 404 and refusals come at once, not after the default 30 s timeout.
  if (row.error.find("504") == std::string::npos) {
    EXPECT_LT(took, 20s);
  }
  if (device) {
    const std::optional<Received> call = device->message_on("$iothub/methods/POST/", row.called ? 10s : 500ms);
    EXPECT_EQ(call.has_value(), row.called);
    if (call) {
      EXPECT_TRUE(call->topic.starts_with("$iothub/methods/POST/" + row.args[0] + "/?$rid=")) << call->topic;
      const std::string payload = row.args.size() > 1 ? row.args[1] : "null";
      EXPECT_EQ(parse(call->payload), parse(payload == "-" ? row.input : payload));
    }
    EXPECT_FALSE(device->disconnected());
  }
}

INSTANTIATE_TEST_SUITE_P(
    Methods, Method,
    ::testing::Values(
        MethodCase{"answered",
                   "yes",
                   true,
                   200,
                   R"({"rebooted": true})",
                   {"reboot", R"({"delay": 1})"},
                   0,
                   R"({"status": 200, "payload": {"rebooted": true}})"},
        MethodCase{"answered_with_device_status",
                   "yes",
                   true,
                   501,
                   R"("not here")",
                   {"unknown"},
                   0,
                   R"({"status": 501, "payload": "not here"})"},
        MethodCase{"unanswered", "yes", true, -1, "", {"slow", "{}", "1"}, 1, "", "504"},
        MethodCase{"absent_device",
                   "",
                   false,
                   -1,
                   "",
                   {"reboot"},
                   1,
                   "",
                   "404: device 'method-absent_device' is not connected",
                   false},
        MethodCase{"not_subscribed", "yes", false, -1, "", {"reboot"}, 1, "", "404", false},
        MethodCase{
            "payload_not_json", "yes", true, 200, "{}", {"reboot", "{oops"}, 1, "", "the payload is not JSON", false},
        MethodCase{"payload_over_128_kb",
                   "yes",
                   true,
                   200,
                   "{}",
                   {"big", "-"},
                   1,
                   "",
                   "413",
                   false,
                   "\"" + std::string(128 * 1024, 'x') + "\""},
        MethodCase{"payload_of_128_kb_from_input",
                   "yes",
                   true,
                   200,
                   "{}",
                   {"big", "-"},
                   0,
                   R"({"status": 200, "payload": {}})",
                   "",
                   true,
                   "\"" + std::string(128 * 1024 - 2, 'x') + "\""}),
    harness::RowName());

// ---- Cloud-to-device messages ----

TEST(CloudToDevice, ConnectedDeviceGetsTheMessageWithItsProperties) {
  Device device("c2d-on");
  ASSERT_EQ(device.connack(), 0);
  device.subscribe_all();
  const ScriptRun sent = hub->run_script("send-c2d.sh", {"c2d-on", "hello device", "colour=dark red", "n=1&2"});
  EXPECT_EQ(sent.status, 0) << sent.err;
  EXPECT_TRUE(sent.out.starts_with("delivered: message ")) << sent.out;
  const std::optional<Received> message = device.message_on("devices/c2d-on/messages/devicebound/");
  ASSERT_TRUE(message);
  EXPECT_EQ(message->payload, "hello device");
  const std::string properties = message->topic.substr(std::string("devices/c2d-on/messages/devicebound/").size());
  EXPECT_TRUE(properties.starts_with("colour=dark%20red&n=1%262&%24.mid=")) << properties;
  EXPECT_NE(properties.find("&%24.to=%2Fdevices%2Fc2d-on%2Fmessages%2FdeviceBound"), std::string::npos) << properties;
  // The message id the script printed is the one the device got.
  const std::string id = sent.out.substr(19, sent.out.find(' ', 19) - 19);
  EXPECT_NE(properties.find("%24.mid=" + id + "&"), std::string::npos) << sent.out << "\n" << properties;
}

TEST(CloudToDevice, MessagesForADeviceAwayWaitUntilItSubscribes) {
  key_of_device("c2d-off");
  for (const char* body : {"first", "second"}) {
    const ScriptRun sent = hub->run_script("send-c2d.sh", {"c2d-off", body});
    EXPECT_EQ(sent.status, 0) << sent.err;
    EXPECT_TRUE(sent.out.starts_with("queued: message ")) << sent.out;
    EXPECT_NE(sent.out.find("device is not connected"), std::string::npos) << sent.out;
  }
  Device device("c2d-off");
  ASSERT_EQ(device.connack(), 0);
  const ScriptRun unsubscribed = hub->run_script("send-c2d.sh", {"c2d-off", "third"});
  EXPECT_NE(unsubscribed.out.find("device has not subscribed"), std::string::npos) << unsubscribed.out;
  EXPECT_TRUE(device.received().empty());
  device.subscribe_all();
  ASSERT_TRUE(device.message_on("devices/c2d-off/messages/devicebound/"));
  std::this_thread::sleep_for(300ms);
  std::vector<std::string> bodies;
  for (const Received& r : device.received()) bodies.push_back(r.payload);
  EXPECT_EQ(bodies, (std::vector<std::string>{"first", "second", "third"}));
}

TEST(CloudToDevice, LimitsOfSizeAndQueueAreKept) {
  key_of_device("c2d-full");
  const ScriptRun large = hub->run_script("send-c2d.sh", {"c2d-full", std::string(64 * 1024 + 1, 'x')});
  EXPECT_EQ(large.status, 1);
  EXPECT_NE(large.err.find("413"), std::string::npos) << large.err;
  for (int i = 1; i <= 50; ++i) {
    const ScriptRun sent = hub->run_script("send-c2d.sh", {"c2d-full", "m" + std::to_string(i)});
    ASSERT_EQ(sent.status, 0) << i << sent.err;
  }
  const ScriptRun over = hub->run_script("send-c2d.sh", {"c2d-full", "m51"});
  EXPECT_EQ(over.status, 1);
  EXPECT_NE(over.err.find("403"), std::string::npos) << over.err;
}

// ---- Access ----

TEST(Access, ADeviceSubscribesOnlyToItsOwnTopicsAndGetsOnlyItsOwnAnswers) {
  Device a("access-a");
  Device b("access-b");
  ASSERT_EQ(a.connack(), 0);
  ASSERT_EQ(b.connack(), 0);
  a.subscribe_all();
  b.subscribe_all();
  EXPECT_EQ(a.subscribe({"devices/access-b/messages/devicebound/#", "devices/+/messages/devicebound/#", "$iothub/#",
                         "#", "devices/access-b/messages/events/#"}),
            (std::vector<int>{128, 128, 128, 128, 128}));
  EXPECT_NE(broker_log().find(
                "hubsim: device 'access-a' may not subscribe to 'devices/access-b/messages/devicebound/#'; refused"),
            std::string::npos);
  // B's twin answer, method call and message reach B alone.
  ASSERT_TRUE(b.twin_request("$iothub/twin/GET/", ""));
  b.answer_methods(200, "{}");
  EXPECT_EQ(hub->run_script("invoke-method.sh", {"access-b", "ping"}).status, 0);
  EXPECT_EQ(hub->run_script("send-c2d.sh", {"access-b", "for b"}).status, 0);
  ASSERT_TRUE(b.message_on("devices/access-b/messages/devicebound/"));
  ASSERT_TRUE(a.twin_request("$iothub/twin/GET/", ""));  // after everything for B went out
  const std::vector<Received> got = a.received();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_TRUE(got[0].topic.starts_with("$iothub/twin/res/200/")) << got[0].topic;
}

TEST(Access, ADeviceCannotActAsTheOwner) {
  Device device("access-owner");
  ASSERT_EQ(device.connack(), 0);
  const std::string request = R"({"op": "desired", "deviceId": "access-owner", "patch": {"x": 1}})";
  EXPECT_FALSE(device.publish("$hubsim/request", request));
  EXPECT_TRUE(device.wait_until_disconnected(10s));
  const ScriptRun twin = hub->run_script("twin.sh", {"access-owner"});
  EXPECT_EQ(parse(twin.out)["properties"]["desired"], parse(R"({"$version": 1})")) << twin.out;
  // The owner's user name with a device's password is refused.
  mosquitto* client = mosquitto_new("access-owner", true, nullptr);
  mosquitto_tls_set(client, hub->ca_file().c_str(), nullptr, nullptr, nullptr, nullptr);
  mosquitto_username_pw_set(client, "hubsim-owner", password_of("access-owner").c_str());
  int connack = -1;
  mosquitto_user_data_set(client, &connack);
  mosquitto_connect_callback_set(client, [](mosquitto*, void* data, int code) { *static_cast<int*>(data) = code; });
  ASSERT_EQ(mosquitto_connect(client, "localhost", 8883, 60), MOSQ_ERR_SUCCESS);
  for (int i = 0; i < 100 && connack < 0; ++i) mosquitto_loop(client, 100, 1);
  EXPECT_EQ(connack, 5);
  mosquitto_destroy(client);
}

TEST(Access, DisabledConnectedDeviceIsCutOffUntilEnabled) {
  Device device("access-disabled");
  ASSERT_EQ(device.connack(), 0);
  hub->set_device_enabled("access-disabled", false);
  EXPECT_TRUE(device.wait_until_disconnected(10s));
  EXPECT_NE(broker_log().find("hubsim: device 'access-disabled' is disabled or no longer registered; disconnected"),
            std::string::npos);
  EXPECT_EQ(Device("access-disabled").connack(), 5);
  hub->set_device_enabled("access-disabled", true);
  EXPECT_EQ(Device("access-disabled").connack(), 0);
}

// ---- Login ----

struct VersionCase : harness::Row {
  std::string version;
  int connack;
};

class ApiVersion : public ::testing::TestWithParam<VersionCase> {};

TEST_P(ApiVersion, DatedVersionsAreTakenByTheirForm) {
  const VersionCase& row = GetParam();
  const std::string id = "login-" + row.name;
  Device device(id, row.version);
  EXPECT_EQ(device.connack(), row.connack);
  const std::string logged = "hubsim: device '" + id + "' logged in with api-version " + row.version;
  EXPECT_EQ(broker_log().find(logged) != std::string::npos, row.connack == 0) << broker_log();
}

INSTANTIATE_TEST_SUITE_P(
    Login, ApiVersion,
    ::testing::Values(VersionCase{"sdk_version", "2019-10-01", 0}, VersionCase{"preview", "2020-09-30-preview", 0},
                      VersionCase{"first", "2016-02-03", 0}, VersionCase{"before_the_first", "2016-02-02", 5},
                      VersionCase{"future", "2099-01-01", 5}, VersionCase{"no_such_day", "2021-02-30", 5},
                      VersionCase{"short_form", "2021-4-12", 5}, VersionCase{"other_suffix", "2021-04-12-beta", 5}),
    harness::RowName());

// ---- The broker's log ----

TEST(Log, StartingAHubLeavesNoErrorLines) {
  hubtest::LocalHub own;
  // The environment's hub holds the port: this one starts once that one is stopped.
  hub->stop();
  ASSERT_NO_FATAL_FAILURE(own.start());
  own.stop();
  ASSERT_NO_FATAL_FAILURE(hub->start());
  const std::string log = read_file(own.path("broker.log"));
  EXPECT_NE(log.find("running"), std::string::npos) << log;
  for (const char* error : {"rror", "eof", "New connection"}) EXPECT_EQ(log.find(error), std::string::npos) << log;
}

}  // namespace
