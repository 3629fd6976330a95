// What the local hub serves a device beyond telemetry, driven the way the cloud hub's
// documentation describes it: device twins, direct methods and cloud-to-device messages, the
// service side through hubsim's scripts (twin.sh, update-desired.sh, invoke-method.sh,
// send-c2d.sh), the device side by a plain MQTT client of our own. Also: which topics a device
// reaches, dated and preview API versions, a disabled device cut off, a device over its telemetry
// limit cut off while the others go on, the class's status (class-status.sh), a clean broker log.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <mosquitto.h>
#include <nlohmann/json.hpp>

#include "local_hub.h"
#include "process.h"
#include "table.h"
#include "test_device.h"
#include "text_helpers.h"

namespace {

using hubtest::Device;
using hubtest::lines_of;
using hubtest::read_file;
using hubtest::Received;
using hubtest::ScriptRun;
using nlohmann::json;
using namespace std::chrono_literals;

// One hub for the whole program.
hubtest::SharedHub<> hub;

// Registers the device on the hub on first use; gives its key.
std::string key_of_device(const std::string& id) { return hubtest::key_of_device(*hub, id); }

// Malformed text gives a discarded value instead of an exception, and that equals no valid JSON,
// so a bad answer shows up as a failed comparison. Indexing such a value by a key does throw.
json parse(const std::string& text) { return json::parse(text, nullptr, false); }

// The broker's log once it holds `part`: the broker's lines reach the file through the log
// writer, a moment after the broker acted.
std::string broker_log(const std::string& part) { return hub->log_with(part); }

// ---- Twins ----

TEST(Twin, RoundTripWithVersionsOnTheDeviceAndTheServiceSide) {
  // The versions below count from a fresh twin, where desired and reported both start at 1, so no
  // other test may change this device's twin.
  Device device(*hub, "twin-round");
  ASSERT_EQ(device.connack(), 0);
  // Comes before the first twin request: answers are published under $iothub/twin/res/, and a
  // client that has not subscribed there would never see them.
  device.subscribe_all();
  const std::optional<Received> fresh = device.twin_request("$iothub/twin/GET/", "");
  ASSERT_TRUE(fresh);
  EXPECT_TRUE(fresh->topic.starts_with("$iothub/twin/res/200/?$rid=")) << fresh->topic;
  EXPECT_EQ(parse(fresh->payload), parse(R"({"desired": {"$version": 1}, "reported": {"$version": 1}})"));

  // An accepted patch is answered with 204 and carries the new version in the topic: reported goes
  // from 1 to 2.
  const std::optional<Received> patched =
      device.twin_request("$iothub/twin/PATCH/properties/reported/", R"({"firmware": "1.2", "state": {"on": true}})");
  ASSERT_TRUE(patched);
  EXPECT_TRUE(patched->topic.starts_with("$iothub/twin/res/204/?$rid=")) << patched->topic;
  EXPECT_TRUE(patched->topic.ends_with("&$version=2")) << patched->topic;

  const ScriptRun desired = hub->run_script("update-desired.sh", {"twin-round", R"({"interval": 5})"});
  EXPECT_EQ(desired.status, 0) << desired.err;
  // The two halves count their versions separately. One reported and one desired patch leave both
  // at 2; a shared counter would stand at 3.
  const json expected = parse(R"({"desired": {"interval": 5, "$version": 2},
                                  "reported": {"firmware": "1.2", "state": {"on": true}, "$version": 2}})");
  const std::optional<Received> again = device.twin_request("$iothub/twin/GET/", "");
  ASSERT_TRUE(again);
  EXPECT_EQ(parse(again->payload), expected);
  const ScriptRun shown = hub->run_script("twin.sh", {"twin-round"});
  EXPECT_EQ(shown.status, 0) << shown.err;
  // The parentheses around the json value keep the commas inside its braces from splitting the
  // macro's arguments.
  EXPECT_EQ(parse(shown.out), (json{{"deviceId", "twin-round"}, {"properties", expected}})) << shown.out;
  EXPECT_FALSE(device.disconnected());
}

// A sequence of reported patches from a fresh device: the status of each and the reported
// properties at the end.
struct PatchCase : harness::Row {
  // patches[i] is answered with statuses[i], so both lists need the same length.
  std::vector<std::string> patches;
  std::vector<std::string> statuses;
  std::string reported;  // JSON, with its $version
};

class ReportedPatch : public ::testing::TestWithParam<PatchCase> {};

TEST_P(ReportedPatch, IsMergedOrAnsweredWithAnError) {
  const PatchCase& row = GetParam();
  // The row's name makes the id, so a row starts from a twin at version 1 and sees nothing of
  // another row's properties.
  Device device(*hub, "reported-" + row.name);
  ASSERT_EQ(device.connack(), 0);
  device.subscribe_all();
  // A patch goes out after the one before it was answered, which fixes the order of merging and
  // ties an answer to its patch.
  for (std::size_t i = 0; i < row.patches.size(); ++i) {
    const std::optional<Received> answer =
        device.twin_request("$iothub/twin/PATCH/properties/reported/", row.patches[i]);
    ASSERT_TRUE(answer) << row.patches[i];
    EXPECT_TRUE(answer->topic.starts_with("$iothub/twin/res/" + row.statuses[i] + "/?$rid=")) << answer->topic;
  }
  const std::optional<Received> twin = device.twin_request("$iothub/twin/GET/", "");
  ASSERT_TRUE(twin);
  EXPECT_EQ(parse(twin->payload)["reported"], parse(row.reported)) << twin->payload;
  // A refused patch must cost the device nothing but the patch: it gets a status and keeps its
  // connection.
  EXPECT_FALSE(device.disconnected()) << "the hub closed the connection";
}

// 33 * 1024 is 33792 bytes, over the limit of 32768 even before the JSON around the value is
// added.
const std::string big_value(33 * 1024, 'x');

// The versions show which patches counted: two accepted ones take reported from 1 to 3, a refused
// one leaves it at 1. In nested_objects_merge the second patch touches y and z alone, so x stays,
// the null removes y and z is added.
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

// Desired properties are written from the service side. A device that tries gets a 400 on the
// answer topic, a line in the broker's log, and keeps its connection.
TEST(Twin, RequestTheHubDoesNotServeIsAnsweredNotCut) {
  Device device(*hub, "twin-unserved");
  ASSERT_EQ(device.connack(), 0);
  device.subscribe_all();
  const std::optional<Received> answer = device.twin_request("$iothub/twin/PATCH/properties/desired/", "{}");
  ASSERT_TRUE(answer);
  EXPECT_TRUE(answer->topic.starts_with("$iothub/twin/res/400/")) << answer->topic;
  EXPECT_FALSE(device.disconnected());
  const std::string unserved = "made a twin request the hub does not serve";
  EXPECT_NE(broker_log(unserved).find(unserved), std::string::npos);
}

// Sends one desired patch to a connected device and one while it is away, then restarts the hub,
// so that the last GET can be answered only from what the hub kept.
TEST(Twin, DesiredPatchReachesASubscribedDeviceAndWaitsForOneAway) {
  {
    // The inner block destroys this Device before the second patch is sent, so the script then
    // finds no subscriber. The same id connects again further down.
    Device device(*hub, "desired");
    ASSERT_EQ(device.connack(), 0);
    device.subscribe_all();
    const ScriptRun sent = hub->run_script("update-desired.sh", {"desired", R"({"mode": "eco", "level": 3})"});
    EXPECT_EQ(sent.status, 0) << sent.err;
    EXPECT_EQ(sent.out, "desired properties of 'desired' at version 2; the patch was sent to the device");
    const std::optional<Received> patch = device.message_on("$iothub/twin/PATCH/properties/desired/");
    ASSERT_TRUE(patch);
    // The version stands both in the topic and in the payload, and the payload holds the change
    // that was sent, not the whole twin.
    EXPECT_EQ(patch->topic, "$iothub/twin/PATCH/properties/desired/?$version=2");
    EXPECT_EQ(parse(patch->payload), parse(R"({"mode": "eco", "level": 3, "$version": 2})"));
  }
  // Away: kept in the twin, seen by the device's next GET, and by a hub started again.
  const ScriptRun kept = hub->run_script("update-desired.sh", {"desired", R"({"level": null, "fan": true})"});
  EXPECT_EQ(kept.status, 0) << kept.err;
  EXPECT_NE(kept.out.find("at version 3; the device is not subscribed"), std::string::npos) << kept.out;
  ASSERT_NO_FATAL_FAILURE(hub.restart());
  Device device(*hub, "desired");
  ASSERT_EQ(device.connack(), 0);
  device.subscribe_all();
  const std::optional<Received> twin = device.twin_request("$iothub/twin/GET/", "");
  ASSERT_TRUE(twin);
  // Version 2 held mode "eco" and level 3. The second patch removes level by its null and adds
  // fan, which gives version 3.
  EXPECT_EQ(parse(twin->payload)["desired"], parse(R"({"mode": "eco", "fan": true, "$version": 3})"));
  // The one message is the answer to the GET; a patch delivered late as well would make it two.
  EXPECT_TRUE(device.received().size() == 1) << "a desired patch was sent to a device that was away";
}

TEST(Twin, ServiceScriptsRefuseBadInput) {
  key_of_device("twin-input");
  const ScriptRun not_object = hub->run_script("update-desired.sh", {"twin-input", "[1]"});
  EXPECT_EQ(not_object.status, 1);
  EXPECT_NE(not_object.err.find("is not a JSON object"), std::string::npos) << not_object.err;
}

// Every script that takes a device id refuses one that is not registered in the same words, its
// own name first; a device that is registered but away gets the hub's 404 as before.
TEST(Twin, ServiceScriptsRefuseADeviceThatIsNotRegistered) {
  const std::vector<std::pair<std::string, std::vector<std::string>>> scripts = {
      {"twin.sh", {}}, {"send-c2d.sh", {"hello"}}, {"invoke-method.sh", {"ping", "null", "1"}},
      {"update-desired.sh", {R"({"mode": "eco"})"}}, {"set-device-enabled.sh", {"false"}}};
  for (const auto& [script, rest] : scripts) {
    std::vector<std::string> args = {"ghost"};
    args.insert(args.end(), rest.begin(), rest.end());
    const ScriptRun unknown = hub->run_script(script, args);
    EXPECT_EQ(unknown.status, 1) << script;
    EXPECT_EQ(unknown.err, script + ": no device 'ghost' is registered") << script;
    EXPECT_EQ(unknown.out, "") << script;
  }
  key_of_device("away");
  const ScriptRun away = hub->run_script("invoke-method.sh", {"away", "ping", "null", "1"});
  EXPECT_EQ(away.status, 1);
  EXPECT_NE(away.err.find("404"), std::string::npos) << away.err;
}

// ---- Direct methods ----

struct MethodCase : harness::Row {
  // Only whether this is empty matters: the id that is called is "method-" followed by the row's
  // name.
  std::string device;             // the device called; "" none connected
  bool subscribed;                // to $iothub/methods/POST/#
  int answer_status;              // how the device answers; -1 not at all
  std::string answer;             // its answer's payload
  std::vector<std::string> args;  // METHOD [PAYLOAD_JSON] [TIMEOUT_S]; a payload "-" is `input`
  int exit_status;
  // Left empty, the output is not compared; the same holds for error.
  std::string out;         // the script's standard output, as JSON (when the device answered)
  std::string error = {};  // part of its standard error
  bool called = true;      // whether the device got the call
  std::string input = {};  // the script's standard input
};

class Method : public ::testing::TestWithParam<MethodCase> {};

// Registers the device, connects it if the row says so, runs invoke-method.sh to its end and then
// checks three things: what the script reported, how long it took, and whether the device saw the
// call.
TEST_P(Method, CallIsAnsweredOrFailsAsTheCloudHubDoes) {
  const MethodCase& row = GetParam();
  const std::string id = "method-" + row.name;
  // Needed even when no device connects: the 404 expected then is about a device that is not
  // connected, not one that is unknown.
  key_of_device(id);
  // Held outside the block below so that the connection, when there is one, lasts through the
  // script's run and the checks after it.
  std::unique_ptr<Device> device;
  if (!row.device.empty()) {
    device = std::make_unique<Device>(*hub, id);
    ASSERT_EQ(device->connack(), 0);
    if (row.subscribed) device->subscribe_all();
    // Set before the script starts, because run_script returns with the exit status, which is too
    // late to answer the call.
    device->answer_methods(row.answer_status, row.answer);
  }
  std::vector<std::string> args = {id};
  args.insert(args.end(), row.args.begin(), row.args.end());
  // A steady clock, so that a change of the system time during the run cannot upset the limit
  // below.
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
    // 20 s leaves room for a slow machine and is still below 30 s, so a call that waited out the
    // default timeout fails here.
    EXPECT_LT(took, 20s);
  }
  if (device) {
    // That no call came cannot be seen by waiting, so a later answer marks the point by which it
    // would have arrived. The row that skipped subscribe_all must first subscribe to the answer
    // topic, or the twin request would go unheard.
    if (!row.called) {
      // A call the hub sent before it answered the script comes before the answer to a twin
      // request made now, on the same connection.
      EXPECT_EQ(device->subscribe({"$iothub/twin/res/#"}), std::vector<int>{1});
      EXPECT_TRUE(device->twin_request("$iothub/twin/GET/", ""));
    }
    // An expected call may still be on its way and gets 10 s. After the twin answer above, an
    // unwanted one would already be here, so 0 ms is enough.
    const std::optional<Received> call = device->message_on("$iothub/methods/POST/", row.called ? 10s : 0ms);
    EXPECT_EQ(call.has_value(), row.called);
    if (call) {
      EXPECT_TRUE(call->topic.starts_with("$iothub/methods/POST/" + row.args[0] + "/?$rid=")) << call->topic;
      // With no payload argument the device must get JSON null, as for {"unknown"}. For "-" the
      // payload is what the script read from its standard input.
      const std::string payload = row.args.size() > 1 ? row.args[1] : "null";
      EXPECT_EQ(parse(call->payload), parse(payload == "-" ? row.input : payload));
    }
    EXPECT_FALSE(device->disconnected());
  }
}

// The row "unanswered" passes a timeout of 1 s, so its 504 comes soon. The two large rows sit at
// the limit of 131072 bytes, counting the JSON quotes: 131072 + 2 is refused with 413, 131070 + 2
// is delivered. They go through standard input because Linux does not take a single argument of
// that size on common page sizes. Rows that stop early rely on the defaults: no error text, call
// delivered, no input.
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
  Device device(*hub, "c2d-on");
  ASSERT_EQ(device.connack(), 0);
  device.subscribe_all();
  // The second property has an "&" in its value, which would look like the start of another
  // property if it went into the topic unescaped.
  const ScriptRun sent = hub->run_script("send-c2d.sh", {"c2d-on", "hello device", "colour=dark red", "n=1&2"});
  EXPECT_EQ(sent.status, 0) << sent.err;
  EXPECT_TRUE(sent.out.starts_with("sent: message ")) << sent.out;
  EXPECT_TRUE(sent.out.ends_with(" to device 'c2d-on'")) << sent.out;
  const std::optional<Received> message = device.message_on("devices/c2d-on/messages/devicebound/");
  ASSERT_TRUE(message);
  EXPECT_EQ(message->payload, "hello device");
  const std::string properties = message->topic.substr(std::string("devices/c2d-on/messages/devicebound/").size());
  // The blank becomes %20, the "&" becomes %26 and the "$" of the hub's own properties becomes
  // %24. The sender's properties come first, in the order given.
  EXPECT_TRUE(properties.starts_with("colour=dark%20red&n=1%262&%24.mid=")) << properties;
  EXPECT_NE(properties.find("&%24.to=%2Fdevices%2Fc2d-on%2Fmessages%2FdeviceBound"), std::string::npos) << properties;
  // The message id the script printed is the one the device got.
  const std::size_t id_at = std::string("sent: message ").size();
  // Takes the text between "sent: message " and the next blank: "sent: message abc to device
  // 'c2d-on'" gives "abc".
  const std::string id = sent.out.substr(id_at, sent.out.find(' ', id_at) - id_at);
  // The "&" at the end makes the whole id match, not just the beginning of a longer one.
  EXPECT_NE(properties.find("%24.mid=" + id + "&"), std::string::npos) << sent.out << "\n" << properties;
}

TEST(CloudToDevice, MessagesForADeviceAwayWaitUntilItSubscribes) {
  // Registers the device without connecting it, which gives the hub a queue to put the messages
  // in.
  key_of_device("c2d-off");
  for (const char* body : {"first", "second"}) {
    const ScriptRun sent = hub->run_script("send-c2d.sh", {"c2d-off", body});
    EXPECT_EQ(sent.status, 0) << sent.err;
    EXPECT_TRUE(sent.out.starts_with("queued: message ")) << sent.out;
    EXPECT_NE(sent.out.find("device is not connected"), std::string::npos) << sent.out;
  }
  Device device(*hub, "c2d-off");
  ASSERT_EQ(device.connack(), 0);
  // Connecting is not enough to receive: until the device subscribes, a third message joins the
  // two already waiting, and the check below finds that nothing was delivered.
  const ScriptRun unsubscribed = hub->run_script("send-c2d.sh", {"c2d-off", "third"});
  EXPECT_NE(unsubscribed.out.find("device has not subscribed"), std::string::npos) << unsubscribed.out;
  EXPECT_TRUE(device.received().empty());
  device.subscribe_all();
  // All three, in order; a fourth (one sent twice) would come before the twin answer asked after
  // them, which the hub sends on the same connection.
  ASSERT_EQ(device.messages_on("devices/c2d-off/messages/devicebound/", 3, 10s).size(), 3u);
  // Once this answer is in, a message sent twice would be in received() too, and the comparison of
  // the bodies would show it.
  ASSERT_TRUE(device.twin_request("$iothub/twin/GET/", ""));
  std::vector<std::string> bodies;
  for (const Received& r : device.received()) {
    // received() also holds the twin answer, whose topic starts with "$iothub/", so the
    // cloud-to-device messages are picked out by their prefix.
    if (r.topic.starts_with("devices/")) bodies.push_back(r.payload);
  }
  EXPECT_EQ(bodies, (std::vector<std::string>{"first", "second", "third"}));
}

TEST(CloudToDevice, LimitsOfSizeAndQueueAreKept) {
  key_of_device("c2d-full");
  // One byte over 64 KB. The refused message must not take a place in the queue either, or the
  // fiftieth message below would already be turned away.
  const ScriptRun large = hub->run_script("send-c2d.sh", {"c2d-full", std::string(64 * 1024 + 1, 'x')});
  EXPECT_EQ(large.status, 1);
  EXPECT_NE(large.err.find("413"), std::string::npos) << large.err;
  // The device never connects, so nothing leaves the queue: 50 messages fill it, and the next one
  // is refused with 403.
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
  Device a(*hub, "access-a");
  Device b(*hub, "access-b");
  ASSERT_EQ(a.connack(), 0);
  ASSERT_EQ(b.connack(), 0);
  a.subscribe_all();
  b.subscribe_all();
  // 128 is the failure code of an MQTT SUBACK, which has one code for each filter asked for. The
  // filters with wildcards are refused as well, although they would also cover topics of the
  // device's own.
  EXPECT_EQ(a.subscribe({"devices/access-b/messages/devicebound/#", "devices/+/messages/devicebound/#", "$iothub/#",
                         "#", "devices/access-b/messages/events/#"}),
            (std::vector<int>{128, 128, 128, 128, 128}));
  const std::string refused =
      "hubsim: device 'access-a' may not subscribe to 'devices/access-b/messages/devicebound/#'; refused";
  EXPECT_NE(broker_log(refused).find(refused), std::string::npos);
  // B's twin answer, method call and message reach B alone.
  ASSERT_TRUE(b.twin_request("$iothub/twin/GET/", ""));
  // From here B gets one thing of each kind: a twin answer before this, then a method call and a
  // message. A, subscribed to the same kinds of topics, must see none of them.
  b.answer_methods(200, "{}");
  EXPECT_EQ(hub->run_script("invoke-method.sh", {"access-b", "ping"}).status, 0);
  EXPECT_EQ(hub->run_script("send-c2d.sh", {"access-b", "for b"}).status, 0);
  ASSERT_TRUE(b.message_on("devices/access-b/messages/devicebound/"));
  ASSERT_TRUE(a.twin_request("$iothub/twin/GET/", ""));  // after everything for B went out
  const std::vector<Received> got = a.received();
  // The single message is the answer to A's own twin request.
  ASSERT_EQ(got.size(), 1u);
  EXPECT_TRUE(got[0].topic.starts_with("$iothub/twin/res/200/")) << got[0].topic;
}

TEST(Access, ADeviceCannotActAsTheOwner) {
  Device device(*hub, "access-owner");
  ASSERT_EQ(device.connack(), 0);
  const std::string request = R"({"op": "desired", "deviceId": "access-owner", "patch": {"x": 1}})";
  // The request is well formed and names the device itself, so what is refused is a device using
  // the owner's topic. The hub must neither acknowledge the message nor keep the connection.
  EXPECT_FALSE(device.publish("$hubsim/request", request));
  EXPECT_TRUE(device.wait_until_disconnected(10s));
  const ScriptRun twin = hub->run_script("twin.sh", {"access-owner"});
  // Read from the service side, since the device is cut off by now. Version 1 with no properties
  // shows that the request had no effect.
  EXPECT_EQ(parse(twin.out)["properties"]["desired"], parse(R"({"$version": 1})")) << twin.out;
  // The owner's user name with a device's password is refused.
  mosquitto* client = mosquitto_new("access-owner", true, nullptr);
  // Names the authority the hub's certificate is checked against; the client shows no certificate
  // of its own. This has to be set before connecting.
  mosquitto_tls_set(client, hub->ca_file().c_str(), nullptr, nullptr, nullptr, nullptr);
  mosquitto_username_pw_set(client, "hubsim-owner", hubtest::password_of(*hub, "access-owner").c_str());
  int connack = -1;
  // Hands the callback the address of connack. The callback goes to a C library as a plain
  // function pointer, so the lambda can capture nothing and gets the variable through its data
  // argument.
  mosquitto_user_data_set(client, &connack);
  mosquitto_connect_callback_set(client, [](mosquitto*, void* data, int code) { *static_cast<int*>(data) = code; });
  ASSERT_EQ(mosquitto_connect(client, "localhost", 8883, 60), MOSQ_ERR_SUCCESS);
  // The callback runs inside mosquitto_loop, so connack changes only while this loop turns: at
  // most 100 rounds that wait up to 100 ms, about 10 s.
  for (int i = 0; i < 100 && connack < 0; ++i) mosquitto_loop(client, 100, 1);
  // 5 is the MQTT 3.1.1 code for "not authorized".
  EXPECT_EQ(connack, 5);
  mosquitto_destroy(client);
}

TEST(Access, DisabledConnectedDeviceIsCutOffUntilEnabled) {
  Device device(*hub, "access-disabled");
  ASSERT_EQ(device.connack(), 0);
  hub->set_device_enabled("access-disabled", false);
  EXPECT_TRUE(device.wait_until_disconnected(10s));
  const std::string cut_off = "hubsim: device 'access-disabled' is disabled or no longer registered; disconnected";
  EXPECT_NE(broker_log(cut_off).find(cut_off), std::string::npos);
  // Each of the two logins uses a temporary Device that is gone at the end of its statement, so
  // the refused and the accepted connection do not overlap.
  EXPECT_EQ(Device(*hub, "access-disabled").connack(), 5);
  hub->set_device_enabled("access-disabled", true);
  EXPECT_EQ(Device(*hub, "access-disabled").connack(), 0);
}

// ---- Removing a device ----

std::map<std::string, json> status_of_devices();  // (with the class's status, below)

// remove-device.sh through the running hub: the device's connection is cut as a disabled one's is,
// its twin and waiting message are gone from the hub's memory and disk, and its logins are refused;
// registered again, the id is a new device, with nothing of the one before.
TEST(Remove, ADeviceIsCutRefusedAndLeavesNothingBehind) {
  Device device(*hub, "leaver");
  ASSERT_EQ(device.connack(), 0);
  device.subscribe({"$iothub/twin/res/#"});
  ASSERT_TRUE(device.twin_request("$iothub/twin/PATCH/properties/reported/", R"({"seat": 7})"));
  const ScriptRun queued = hub->run_script("send-c2d.sh", {"leaver", "bye"});
  EXPECT_TRUE(queued.out.starts_with("queued: ")) << queued.out;
  const std::string twin_file = hub->path("twins/leaver.json"), waiting_file = hub->path("c2d/leaver.json");
  ASSERT_TRUE(std::filesystem::exists(twin_file));
  ASSERT_TRUE(std::filesystem::exists(waiting_file));

  const ScriptRun removed = hub->run_script("remove-device.sh", {"leaver"});
  EXPECT_EQ(removed.status, 0) << removed.err;
  EXPECT_EQ(removed.out, "removed device 'leaver': its key, its twin, its record and 1 waiting message; its connection is cut, "
                         "and it is refused from now on");
  EXPECT_TRUE(device.wait_until_disconnected(10s));
  EXPECT_FALSE(std::filesystem::exists(twin_file));
  EXPECT_FALSE(std::filesystem::exists(waiting_file));
  EXPECT_FALSE(parse(hubtest::read_file(hub->path("registry.json")))["devices"].contains("leaver"));
  EXPECT_EQ(Device(*hub, "leaver").connack(), 5) << "its old key still lets it in";
  EXPECT_EQ(status_of_devices().count("leaver"), 0u);
  const ScriptRun again = hub->run_script("remove-device.sh", {"leaver"});
  EXPECT_EQ(again.status, 1);
  EXPECT_EQ(again.err, "remove-device.sh: no device 'leaver' is registered");

  ASSERT_EQ(hub->run_script("add-device.sh", {"leaver"}).status, 0);
  const ScriptRun twin = hub->run_script("twin.sh", {"leaver"});
  EXPECT_EQ(parse(twin.out)["properties"], parse(R"({"desired": {"$version": 1}, "reported": {"$version": 1}})"))
      << twin.out;
  const ScriptRun first = hub->run_script("send-c2d.sh", {"leaver", "hello"});
  EXPECT_NE(first.out.find("(1 waiting)"), std::string::npos) << first.out;
}

// ---- Login ----

struct VersionCase : harness::Row {
  std::string version;
  // The CONNACK code expected: 0 for accepted, 5 for not authorized.
  int connack;
};

class ApiVersion : public ::testing::TestWithParam<VersionCase> {};

TEST_P(ApiVersion, DatedVersionsAreTakenByTheirForm) {
  const VersionCase& row = GetParam();
  const std::string id = "login-" + row.name;
  Device device(*hub, id, {.api_version = row.version});
  EXPECT_EQ(device.connack(), row.connack);
  const std::string logged = "hubsim: device '" + id + "' logged in with api-version " + row.version;
  // Waits for the line the login must leave either way, then looks for the other.
  const std::string log = broker_log(row.connack == 0 ? logged : "refused device '" + id + "'");
  // One comparison serves both kinds of row: the login line must be there when the code is 0 and
  // must be missing otherwise.
  EXPECT_EQ(log.find(logged) != std::string::npos, row.connack == 0) << log;
}

// The first accepted date is 2016-02-03, and the day before it is refused. 2021-02-30 has the
// right form but is no day of the calendar, "2021-4-12" lacks a zero, and of the two suffixes only
// "-preview" is taken.
INSTANTIATE_TEST_SUITE_P(
    Login, ApiVersion,
    ::testing::Values(VersionCase{"sdk_version", "2019-10-01", 0}, VersionCase{"preview", "2020-09-30-preview", 0},
                      VersionCase{"first", "2016-02-03", 0}, VersionCase{"before_the_first", "2016-02-02", 5},
                      VersionCase{"future", "2099-01-01", 5}, VersionCase{"no_such_day", "2021-02-30", 5},
                      VersionCase{"short_form", "2021-4-12", 5}, VersionCase{"other_suffix", "2021-04-12-beta", 5}),
    harness::RowName());

// ---- The telemetry limit ----

// The CONNACK code a client with these credentials gets from the hub; -1 when none came.
int connack_of(const std::string& client_id, const std::string& user, const std::string& password) {
  mosquitto* client = mosquitto_new(client_id.c_str(), true, nullptr);
  // Fixes the protocol at MQTT 3.1.1, so that the code handed to the callback is one of that
  // version's CONNACK codes.
  mosquitto_int_option(client, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V311);
  mosquitto_tls_set(client, hub->ca_file().c_str(), nullptr, nullptr, nullptr, nullptr);
  mosquitto_username_pw_set(client, user.c_str(), password.c_str());
  int connack = -1;
  mosquitto_user_data_set(client, &connack);
  mosquitto_connect_callback_set(client, [](mosquitto*, void* data, int code) { *static_cast<int*>(data) = code; });
  // When the connection itself fails, no CONNACK can come and the result stays -1.
  if (mosquitto_connect(client, "localhost", 8883, 60) == MOSQ_ERR_SUCCESS) {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (connack < 0 && std::chrono::steady_clock::now() < deadline) {
      // An error ends the wait early. A refusal that has arrived is already stored by the
      // callback; without one, connack is still -1.
      if (mosquitto_loop(client, 100, 1) != MOSQ_ERR_SUCCESS) break;
    }
  }
  // Comes before the return because the client still holds the address of the local connack.
  mosquitto_destroy(client);
  return connack;
}

// class-status.sh with its options (before the state folder).
// The table shows this machine's local time: here a zone of the test's own, half an hour off any
// whole hour, so that an offset taken for UTC or rounded to hours shows.
const char* const table_zone = "<+0530>-5:30";

ScriptRun class_status(const std::vector<std::string>& options = {}, const hubtest::LocalHub* of = nullptr) {
  hubtest::Command command{.argv = {hubtest::hubsim_script("class-status.sh")}, .env = {{"TZ", table_zone}}};
  command.argv.insert(command.argv.end(), options.begin(), options.end());
  command.argv.push_back(of != nullptr ? of->state() : hub->state());
  const hubtest::Finished run = hubtest::run(command, 60s);
  EXPECT_TRUE(run.exited) << "class-status.sh did not end";
  std::string out = run.out;
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return ScriptRun{out, run.err, run.exited ? run.exit_status : -1};
}

// The devices of class-status.sh --json, by id.
std::map<std::string, json> status_of_devices() {
  const ScriptRun run = class_status({"--json"});
  EXPECT_EQ(run.status, 0) << run.err;
  const json status = parse(run.out);
  EXPECT_TRUE(status.is_object() && status["hubStarted"].is_string() && status["devices"].is_array()) << run.out;
  std::map<std::string, json> devices;
  if (status.is_object() && status["devices"].is_array()) {
    // An entry without a deviceId lands under the empty id, and a repeated id keeps its last
    // entry.
    for (const json& device : status["devices"]) devices[device.value("deviceId", "")] = device;
  }
  return devices;
}

// An id of its own for each run of a test (gtest_repeat runs it again against the same hub).
std::string fresh_id(const std::string& name) {
  // The counter is shared by all names: the first calls give "limit-flood-1" and "limit-calm-2".
  // Without new ids, a repeated run would find the totals and refusals of the run before.
  static int runs = 0;
  return name + "-" + std::to_string(++runs);
}

// Floods the hub from one device while a second sends at a calm pace on a connection of its own,
// then compares the hub's log and status with what was sent.
TEST(TelemetryLimit, DeviceOverItIsCutOffWhileTheOthersKeepSending) {
  const std::string flood_id = fresh_id("limit-flood"), calm_id = fresh_id("limit-calm");
  Device flood(*hub, flood_id);
  Device calm(*hub, calm_id);
  ASSERT_EQ(flood.connack(), 0);
  ASSERT_EQ(calm.connack(), 0);
  const std::string flood_topic = "devices/" + flood_id + "/messages/events/";
  const std::string calm_topic = "devices/" + calm_id + "/messages/events/";
  // Bursts far over the default limit of 100 a second, each taken in by the broker before the next
  // (the QoS 1 message that ends it is acknowledged after them), until the hub cuts the device off.
  int calm_sent = 0;
  // Bounds the loop for a hub that never cuts the device off; the assertion after the loop then
  // reports it.
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (!flood.disconnected() && std::chrono::steady_clock::now() < deadline) {
    for (int i = 0; i < 500; ++i) flood.publish_at_most_once(flood_topic, "flood " + std::to_string(i));
    // The result is ignored on purpose: the hub may close the connection in the middle of the
    // burst, and then this message is never acknowledged.
    flood.publish(flood_topic, "end of a burst");
    // One calm message per burst, so that the second device is tested while the flood goes on and
    // not just after it.
    ASSERT_TRUE(calm.publish(calm_topic, "calm " + std::to_string(calm_sent))) << "the other device was not served";
    ++calm_sent;
  }
  ASSERT_TRUE(flood.wait_until_disconnected(10s)) << "a device far over its telemetry limit was not cut off";
  const std::string cut = "hubsim: device '" + flood_id + "' sent over 100 telemetry messages in a second; disconnecting";
  EXPECT_NE(broker_log(cut).find(cut), std::string::npos);
  // The other device goes on, and every message of its was taken.
  ASSERT_TRUE(calm.publish(calm_topic, "after the flood"));
  ++calm_sent;
  EXPECT_FALSE(calm.disconnected());
  std::map<std::string, json> devices = status_of_devices();
  EXPECT_EQ(devices[flood_id]["lastRefusal"]["reason"], "over the telemetry limit (100 messages a second)")
      << devices[flood_id];
  // Equality finds both losses and double counting: the total must be one message for each burst
  // plus the one after the flood.
  EXPECT_EQ(devices[calm_id]["messagesTotal"], calm_sent) << devices[calm_id];
  EXPECT_EQ(devices[calm_id]["lastRefusal"], nullptr) << devices[calm_id];
}

// ---- The class's status ----

// Milliseconds since 1970 of a time as the hub shows it ("2026-12-18T17:45:03.120Z"); -1 for a text
// of another form.
std::int64_t ms_of(const std::string& text) {
  std::tm parts{};
  int millis = 0;
  // Takes the character after the milliseconds. It makes the eighth conversion, so a text that
  // stops before the "Z" is turned down.
  char end = 0;
  if (text.size() != 24 ||
      std::sscanf(text.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d.%3d%c", &parts.tm_year, &parts.tm_mon, &parts.tm_mday,
                  &parts.tm_hour, &parts.tm_min, &parts.tm_sec, &millis, &end) != 8 ||
      end != 'Z')
    return -1;
  // std::tm counts years from 1900 and months from 0: 2026 becomes 126 and December becomes 11.
  parts.tm_year -= 1900;
  parts.tm_mon -= 1;
  // timegm reads the parts as UTC, which the "Z" stands for; mktime would shift them by the local
  // time zone.
  return static_cast<std::int64_t>(timegm(&parts)) * 1000 + millis;
}

// The system clock, because the result is compared with times of day that the hub reports.
std::int64_t ms_now() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// A time of the answer (UTC) as the table shows it in table_zone: "2026-12-18T23:15:03+05:30".
std::string in_table_zone(const json& utc) {
  const std::int64_t ms = ms_of(utc.is_string() ? utc.get<std::string>() : "");
  const std::time_t shifted = static_cast<std::time_t>(ms / 1000 + 5 * 3600 + 30 * 60);
  std::tm parts{};
  gmtime_r(&shifted, &parts);
  char text[40];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S+05:30", &parts);
  return ms < 0 ? "(not a time: " + utc.dump() + ")" : text;
}

// Splits at runs of blanks, so the padding between columns disappears; a cell that contains blanks
// becomes several words.
std::vector<std::string> words_of(const std::string& line) {
  std::vector<std::string> words;
  std::istringstream in(line);
  for (std::string word; in >> word;) words.push_back(word);
  return words;
}

TEST(ClassStatus, ShowsADevicesTelemetryAndAnothersLoginRefusedForAWrongKey) {
  const std::string sender_id = fresh_id("status-sender"), refused_id = fresh_id("status-wrong-key");
  const std::int64_t before = ms_now();
  Device sender(*hub, sender_id);
  ASSERT_EQ(sender.connack(), 0);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(sender.publish("devices/" + sender_id + "/messages/events/", std::to_string(i)));
  key_of_device(refused_id);
  // Signed by sas-token.sh with a key that is not the device's.
  const std::string wrong = hubtest::script_token(
      "HostName=localhost;DeviceId=" + refused_id + ";SharedAccessKey=b3RoZXIga2V5IG9mIGFub3RoZXIgZGV2aWNlISEhIQ==",
      static_cast<long long>(std::time(nullptr)) + 600);
  EXPECT_EQ(connack_of(refused_id, "localhost/" + refused_id + "/?api-version=2021-04-12", wrong), 5);

  const ScriptRun text = class_status();
  const std::int64_t after = ms_now();
  ASSERT_EQ(text.status, 0) << text.err;
  const std::vector<std::string> lines = lines_of(text.out);
  ASSERT_GE(lines.size(), 3u) << text.out;
  const std::string& header = lines[0];
  EXPECT_EQ(words_of(header), (std::vector<std::string>{"DEVICE", "NAME", "ENABLED", "CONNECTED", "LAST-MINUTE",
                                                        "TOTAL", "LAST-MESSAGE", "LAST-SESSION", "LAST-REFUSAL"}))
      << header;
  std::vector<std::string> ids;
  std::map<std::string, std::string> line_of;
  // The table ends at a blank line, where the connections that failed before a login may follow.
  for (std::size_t i = 1; i < lines.size() && !lines[i].empty(); ++i) {
    ids.push_back(words_of(lines[i]).at(0));
    line_of[ids.back()] = lines[i];
  }
  EXPECT_TRUE(std::is_sorted(ids.begin(), ids.end())) << text.out;
  // In columns: each cell starts where its heading does.
  const std::string& sent = line_of[sender_id];
  const std::vector<std::string> sent_words = words_of(sent);
  ASSERT_EQ(sent_words.size(), 16u) << sent;
  EXPECT_EQ(sent.substr(header.find("NAME"), 2), "- ") << text.out;  // registered with add-device.sh: no name
  EXPECT_EQ(sent.substr(header.find("ENABLED"), 4), "yes ") << text.out;
  EXPECT_EQ(sent.substr(header.find("CONNECTED"), 10), "yes since ") << text.out;
  EXPECT_EQ(sent.substr(header.find("LAST-MINUTE"), 2), "3 ") << text.out;
  EXPECT_EQ(sent.substr(header.find("TOTAL"), 2), "3 ") << text.out;
  EXPECT_EQ(sent.substr(header.find("LAST-REFUSAL")), "-") << text.out;

  // The answer in UTC, to the millisecond; the table in the local time, to the second.
  std::map<std::string, json> devices = status_of_devices();
  const json& sender_status = devices[sender_id];
  EXPECT_EQ(sender_status["connected"], true) << sender_status;
  EXPECT_EQ(sender_status["messagesLastMinute"], 3) << sender_status;
  EXPECT_EQ(sender_status["messagesTotal"], 3) << sender_status;
  EXPECT_EQ(sender_status["name"], nullptr) << sender_status;
  EXPECT_EQ(sender_status["lastRefusal"], nullptr) << sender_status;
  const json since = sender_status["connectedSince"], last_message = sender_status["lastMessageTime"];
  const std::int64_t since_ms = ms_of(since.is_string() ? since.get<std::string>() : "");
  const std::int64_t last_ms = ms_of(last_message.is_string() ? last_message.get<std::string>() : "");
  EXPECT_TRUE(before <= since_ms && since_ms <= last_ms && last_ms <= after) << sender_status;
  EXPECT_EQ(sent_words[5], in_table_zone(since)) << sent;
  EXPECT_EQ(sent_words[8], in_table_zone(last_message)) << sent;
  EXPECT_EQ(sender_status["lastSession"], (json{{"began", since}, {"ended", nullptr}, {"how", nullptr}, {"messages", 3}}))
      << sender_status;
  // Its session lasts: when it began, and what it brought so far.
  const std::string session_cell = "since " + in_table_zone(since) + ": 3 messages so far";
  EXPECT_EQ(sent.substr(header.find("LAST-SESSION"), session_cell.size() + 1), session_cell + " ") << text.out;

  const std::string& refused = line_of[refused_id];
  EXPECT_EQ(words_of(refused.substr(0, header.find("LAST-REFUSAL"))),
            (std::vector<std::string>{refused_id, "-", "yes", "no", "0", "0", "-", "-"}))
      << text.out;
  const json& refused_status = devices[refused_id];
  EXPECT_EQ(refused_status["connected"], false) << refused_status;
  EXPECT_EQ(refused_status["connectedSince"], nullptr) << refused_status;
  const json refused_at = refused_status["lastRefusal"].value("time", json());
  EXPECT_EQ(refused_status["lastRefusal"]["reason"], "signature does not match") << refused_status;
  const std::int64_t refused_ms = ms_of(refused_at.is_string() ? refused_at.get<std::string>() : "");
  EXPECT_TRUE(before <= refused_ms && refused_ms <= after) << refused_status;
  EXPECT_EQ(refused.substr(header.find("LAST-REFUSAL")), in_table_zone(refused_at) + " signature does not match")
      << refused;
}

// --csv: the same columns for a spreadsheet, each record a line ended CR LF, times in UTC as the
// answer has them, a name with a comma quoted.
TEST(ClassStatus, CsvHasTheTablesColumnsInUtc) {
  const std::string id = fresh_id("status-csv");
  {
    Device device(*hub, id);
    ASSERT_EQ(device.connack(), 0);
    ASSERT_TRUE(device.publish("devices/" + id + "/messages/events/", "1"));
  }
  hub->log_with("Client " + id + " disconnected");
  const ScriptRun csv = class_status({"--csv"});
  ASSERT_EQ(csv.status, 0) << csv.err;
  EXPECT_TRUE(csv.out.starts_with("DEVICE,NAME,ENABLED,CONNECTED,LAST-MINUTE,TOTAL,LAST-MESSAGE,LAST-SESSION,LAST-REFUSAL\r\n"))
      << csv.out;
  const json status = status_of_devices()[id];
  const json session = status["lastSession"];
  const std::string expected = "\r\n" + id + ",,yes,no,1,1," + status["lastMessageTime"].get<std::string>() + ",\"" +
                               session["began"].get<std::string>() + " to " + session["ended"].get<std::string>() +
                               ": 1 message, disconnected\",\r\n";
  EXPECT_NE(csv.out.find(expected), std::string::npos) << csv.out << "\nexpected: " << expected;
}

TEST(ClassStatus, RefusesOptionsItDoesNotKnowWithItsUsage) {
  for (const std::vector<std::string>& options :
       {std::vector<std::string>{"--text"}, std::vector<std::string>{"--json", "--json"},
        std::vector<std::string>{"--csv", "--json"}}) {
    const ScriptRun run = class_status(options);
    EXPECT_EQ(run.status, 2) << run.err;
    EXPECT_TRUE(run.err.starts_with("usage: hubsim/class-status.sh [--json|--csv] STATE_DIR")) << run.err;
    EXPECT_TRUE(run.out.empty()) << run.out;
  }
}

// ---- The broker's log ----

// Next week's class shows last week's: a hub stopped and started again still has each device's
// totals and last session (class-status.sh), the previous start's log is kept beside the new one,
// and a device removed with no hub running leaves no record behind.
TEST(ClassStatus, LastWeeksRecordIsShownAfterARestart) {
  hubtest::LocalHub own;
  ASSERT_NO_FATAL_FAILURE(own.start());
  own.add_device("last-week");
  {
    Device device(own, "last-week");
    ASSERT_EQ(device.connack(), 0);
    for (int i = 0; i < 5; ++i) ASSERT_TRUE(device.publish("devices/last-week/messages/events/", std::to_string(i)));
  }
  own.log_with("Client last-week disconnected");
  own.stop();
  ASSERT_NO_FATAL_FAILURE(own.start());
  const ScriptRun shown = class_status({"--json"}, &own);
  ASSERT_EQ(shown.status, 0) << shown.err;
  const json device = parse(shown.out)["devices"][0];
  EXPECT_EQ(device["deviceId"], "last-week") << shown.out;
  EXPECT_EQ(device["messagesTotal"], 5) << shown.out;
  EXPECT_EQ(device["messagesLastMinute"], 0) << shown.out;
  EXPECT_EQ(device["lastSession"]["messages"], 5) << shown.out;
  EXPECT_EQ(device["lastSession"]["how"], "disconnected") << shown.out;
  EXPECT_GT(ms_of(device["lastSession"].value("ended", "")), 0) << shown.out;
  EXPECT_NE(read_file(own.path("broker.log.1")).find("device 'last-week' logged in"), std::string::npos)
      << "the last start's log is gone";
  EXPECT_EQ(read_file(own.path("broker.log")).find("device 'last-week' logged in"), std::string::npos);

  own.stop();
  ASSERT_TRUE(std::filesystem::exists(own.path("records/last-week.json")));
  const ScriptRun removed = own.run_script("remove-device.sh", {"last-week"});
  EXPECT_EQ(removed.out, "removed device 'last-week': its key and its record; it is refused from now on") << removed.err;
  EXPECT_FALSE(std::filesystem::exists(own.path("records/last-week.json")));
}

// A machine that does not trust the hub's CA, and one that checks the certificate for another
// name, never log in: the broker names their address on one line and the failure on others,
// and class-status.sh shows them paired, with what to do, from one start to the next.
TEST(ClassStatus, ShowsConnectionsThatFailedBeforeALoginWithWhatToDo) {
  hubtest::LocalHub own;
  ASSERT_NO_FATAL_FAILURE(own.start());
  const std::string other_ca = own.path("another-ca.crt"), other_key = own.path("another-ca.key");
  const hubtest::Finished made = hubtest::run(
      {.argv = {"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout",
                other_key, "-out", other_ca, "-subj", "/CN=another CA", "-days", "1"}},
      60s);
  ASSERT_TRUE(made.exited && made.exit_status == 0) << made.err;
  const auto handshake = [](const std::string& address, std::vector<std::string> trust) {
    hubtest::Command command{.argv = {"openssl", "s_client", "-connect", address + ":8883", "-verify_return_error",
                                      "-brief"}};
    command.argv.insert(command.argv.end(), trust.begin(), trust.end());
    const hubtest::Finished run = hubtest::run(command, 60s);
    EXPECT_TRUE(run.exited);
    EXPECT_NE(run.exit_status, 0) << "the handshake did not fail: " << run.err;
  };
  handshake("127.0.0.1", {"-CAfile", other_ca});
  handshake("[::1]", {"-CAfile", own.path("ca.crt"), "-verify_hostname", "wrong.example"});

  json failures;
  const bool both = hubtest::wait_until(
      [&] {
        const ScriptRun run = class_status({"--json"}, &own);
        const json status = run.status == 0 ? parse(run.out) : json();
        failures = status.is_object() ? status.value("loginFailures", json()) : json();
        return failures.is_array() && failures.size() == 2;
      },
      20s, {own.state()});
  ASSERT_TRUE(both) << failures;
  // Newest first, each with the broker's words and what the teacher does.
  EXPECT_EQ(failures[0]["address"], "::1") << failures;
  // OpenSSL names the alert "sslv3 alert bad certificate" up to 3.0, "ssl/tls alert ..." later.
  const std::string bad_certificate = failures[0].value("failure", "");
  EXPECT_TRUE(bad_certificate == "sslv3 alert bad certificate" || bad_certificate == "ssl/tls alert bad certificate")
      << failures;
  EXPECT_NE(failures[0].value("advice", "").find("HostName"), std::string::npos) << failures;
  EXPECT_EQ(failures[1]["address"], "127.0.0.1") << failures;
  EXPECT_EQ(failures[1]["failure"], "tlsv1 alert unknown ca") << failures;
  EXPECT_EQ(failures[1]["advice"], "does not trust the hub's certificate: give it ca.crt and check the fingerprint");
  for (const json& failure : failures) {
    EXPECT_EQ(failure.size(), 4u) << failure;
    EXPECT_GT(ms_of(failure.value("time", "")), 0) << failure;
  }

  // Next week's start still shows them, under the table too.
  own.stop();
  ASSERT_NO_FATAL_FAILURE(own.start());
  const ScriptRun table = class_status({}, &own);
  EXPECT_EQ(table.status, 0) << table.err;
  const std::size_t section = table.out.find("Failed before a login (the last 2 addresses, newest first):");
  ASSERT_NE(section, std::string::npos) << table.out;
  EXPECT_NE(table.out.find("+05:30  ::1  " + bad_certificate + ": ", section), std::string::npos) << table.out;
  EXPECT_NE(table.out.find("+05:30  127.0.0.1  tlsv1 alert unknown ca: does not trust the hub's certificate",
                           section),
            std::string::npos)
      << table.out;
  own.stop();
}

TEST(Log, StartingAHubLeavesNoErrorLines) {
  hubtest::LocalHub own;
  // The shared hub holds the port: it makes way, and starts again at its next use.
  ASSERT_NO_FATAL_FAILURE(own.start());
  // Stopped before the log is read, so that the lines of the shutdown are looked at too.
  own.stop();
  const std::string log = read_file(own.path("broker.log"));
  // Shows that the log was written at all; an empty one would pass the search for errors below.
  EXPECT_NE(log.find("running"), std::string::npos) << log;
  // "rror" finds both "Error" and "error".
  for (const char* error : {"rror", "eof", "New connection"}) EXPECT_EQ(log.find(error), std::string::npos) << log;
}

}  // namespace
