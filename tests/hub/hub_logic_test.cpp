// Tables of what the local hub makes of the broker's events, without a broker: logins and tokens,
// where the hub's own identities may log in from, access checks (topic sorting), the table of
// connections, the telemetry limit, each device's status, and the answers to devices' requests and
// to the owner's, with what they log. Each row drives hubsim::Hub as the plugin does, with client
// handles and clocks of the test's own.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <course_device_id.h>

#include "address.h"
#include "hub.h"
#include "hub_log.h"
#include "hubcodec/sas.h"
#include "hubsim_tables.h"
#include "service_requests.h"
#include "status.h"
#include "table.h"
#include "telemetry_limit.h"
#include "topics.h"
#include "wall_time.h"

namespace {

using hubtest::nested_arrays;
using hubtest::read_whole;
using hubtest::repeated;
using hubtest::TempFolder;
using nlohmann::ordered_json;
namespace fs = std::filesystem;
using Steady = hubsim::Hub::Clock::time_point;

// Filled through keep_line, a plain function handed to set_log_sink, which is why the lines live
// in a variable at namespace scope and not in the fixture. HubTest::SetUp empties it, so a test
// sees its own hub's lines and none of an earlier test's.
std::vector<std::string> logged;
void keep_line(hubsim::LogLevel, const std::string& line) { logged.push_back(line); }

// Looks for the part as a substring of the lines kept since the last clear. A line from an earlier
// step of the same test also matches, so a test that needs to tell steps apart clears logged in
// between or counts the lines itself.
bool was_logged(const std::string& part) {
  for (const std::string& line : logged) {
    if (line.find(part) != std::string::npos) return true;
  }
  return false;
}

// The key that write_registry gives to the registered devices and that token() signs with by
// default, so a token made without naming a key verifies.
constexpr const char* key = "aGVsbG8gd29ybGQgdGhpcyBpcyBhIGtleSEhISEhISE=";
// Signs the tokens that must fail with "signature does not match". It is in no registry entry the
// tests write.
constexpr const char* other_key = "b3RoZXIga2V5IG9mIGFub3RoZXIgZGV2aWNlISEhIQ==";
// Follows "localhost/" and the device id in a user name, hence the leading slash. The Login test
// also tells a device's user name from the hub's own identities by the word api-version in it.
constexpr const char* api = "/?api-version=2021-04-12";
// Reads 2027-01-15T08:00:00Z, the base of the time texts expected below: wall(now, 1500) comes out
// as 08:00:01.500Z. Changing it means changing those texts as well.
constexpr std::int64_t now = 1'800'000'000;  // seconds since 1970, in 2027
// A whole number of seconds after the clock's epoch, so steady(0) differs from a default-made time
// point and steady(ms) crosses into a new second exactly at multiples of 1000, which the
// per-minute rows count on.
const Steady steady_start = Steady{} + std::chrono::hours(1);

// The time of day the hub is given: `seconds` since 1970 and `ms` more.
hubsim::WallTime wall(std::int64_t seconds, std::int64_t ms = 0) { return hubsim::wall_time(seconds, ms); }
// steady(0) is steady_start, the default time of request() and owner_sends(). Tests that pass
// explicit milliseconds and tests that leave the time out therefore share one time line.
Steady steady(std::int64_t ms) { return steady_start + std::chrono::milliseconds(ms); }

// The broker knows a connection by a handle the hub never looks into.
hubsim::ClientKey handle(std::uintptr_t n) { return reinterpret_cast<hubsim::ClientKey>(n * 16); }

// Devices come from anywhere (a class's room); the hub's own identities from this machine.
hubsim::Client device(std::uintptr_t n, const std::string& id) {
  // The address is not a loopback one, so these clients count towards the share of connections one
  // address may hold. Tests that need another address build their Client by hand.
  return hubsim::Client{handle(n), id, "localhost/" + id + api, "10.0.0.7"};
}
// The hub addresses its replies to this client id, and owner() picks them out by it. The tests
// hand this client to access() and message() without a login first.
const hubsim::Client owner_client{handle(900), "hubsim/owner/1", "hubsim-owner", "127.0.0.1"};
const hubsim::Client monitor_client{handle(901), "hubsim/monitor/1", "hubsim-monitor", "::1"};

// The expiry is an absolute time in seconds since 1970, not a duration, so callers write now + 60.
// The host is fixed to localhost, the name the default hub of the fixture goes by; HostNames signs
// its tokens itself because it needs other names.
std::string token(const std::string& id, std::int64_t expiry, const char* signing_key = key) {
  return *hubcodec::make_sas_token("localhost", id, signing_key, expiry);
}

// Also stands in for subscriptions and deliveries: access() is given the filter or the topic
// through the same type, with the body left empty and the default QoS 0.
hubsim::Publish publish(const std::string& topic, const std::string& body = "", int qos = 0, bool retain = false) {
  return hubsim::Publish{topic, body.data(), body.size(), qos, retain};
}

// A hub over a state folder of the test's own, with registered devices.
class HubTest : public ::testing::Test {
 protected:
  // The sink and the log limits belong to the process and not to a hub, so they are set back
  // before the hub is made; otherwise a line already repeated in an earlier test could be held
  // back in this one. The four devices cover two ordinary ones, an id of 128 characters (the
  // longest allowed) and a disabled one.
  void SetUp() override {
    logged.clear();
    hubsim::set_log_sink(keep_line);
    hubsim::reset_log_limits();
    write_registry({{"dev1", true}, {"dev2", true}, {repeated("a:", 64), true}, {"off", false}});
    hub_ = make_hub();
  }
  // Runs before the fixture's members are destroyed, so what hub_ might log while it goes away no
  // longer reaches keep_line.
  void TearDown() override { hubsim::set_log_sink(nullptr); }

  // Replaces the whole registry: a device missing from the list is no longer registered
  // afterwards. Tests use that to remove devices, and must name dev1 again if they still need it.
  void write_registry(const std::vector<std::pair<std::string, bool>>& devices) {
    ordered_json entries = ordered_json::object();
    for (const auto& [id, enabled] : devices) entries[id] = {{"key", key}, {"enabled", enabled}};
    // A new file each time, so that the hub sees the change whatever the clock's grain.
    const std::string next = state_ / "registry.next";
    // The stream is a temporary, so it is flushed and closed at the end of this statement, before
    // the rename. A named stream still open at that point could leave a partly written registry in
    // place.
    std::ofstream(next) << ordered_json{{"devices", entries}}.dump();
    // Renaming within one folder swaps the file in one step, so the hub finds either the old
    // registry or the complete new one.
    fs::rename(next, state_ / "registry.json");
  }
  // Hubs made here share the fixture's state folder, so a second call stands for a restart: the
  // new hub finds the twins, waiting messages and records that the first one wrote. The first may
  // still exist, which is how a hub that was killed and not stopped is shown.
  std::unique_ptr<hubsim::Hub> make_hub(std::size_t c2d_limit = 50,
                                        std::vector<std::string> host_names = {"localhost"},
                                        std::size_t telemetry_limit = hubsim::default_telemetry_limit) {
    hubsim::HubSettings settings;
    settings.host_names = std::move(host_names);
    settings.telemetry_limit = telemetry_limit;
    // Ten minutes before now and 250 ms, which the status answer must show as
    // 2027-01-15T07:50:00.250Z.
    settings.started = hub_started;
    settings.registry = state_ / "registry.json";
    settings.monitor_password = "monitor secret";
    settings.owner_password = "owner secret";
    settings.twins = state_ / "twins";
    settings.c2d = state_ / "c2d";
    settings.records = state_ / "records";
    settings.c2d_limit = c2d_limit;
    return std::make_unique<hubsim::Hub>(settings);
  }
  // A device logged in (its token good for an hour) and subscribed to all its inboxes; what its
  // subscriptions sent it.
  hubsim::Outbox connect(hubsim::Hub& hub, std::uintptr_t n, const std::string& id, bool subscribe = true) {
    // The handle is made from n, so later calls for the same connection must use the same n and
    // id. Logging in with a new n while the old one is open is how the tests produce a takeover.
    const hubsim::Client client = device(n, id);
    EXPECT_EQ(hub.login(client, client.user.c_str(), token(id, now + 3600).c_str(), wall(now)).verdict,
              hubsim::Verdict::allow)
        << ::testing::PrintToString(logged);
    hubsim::Outbox sent;
    // Leaves the connection open with no inbox, the state in which owner calls answer 404,
    // cloud-to-device messages are queued and twin answers are dropped.
    if (!subscribe) return sent;
    // The first element is a std::string from its concatenation, and a braced list in a range-for
    // needs one element type, hence the explicit std::string around the others. The filters are
    // the four inboxes that inbox_of knows.
    for (const std::string& filter : {"devices/" + id + "/messages/devicebound/#", std::string("$iothub/twin/res/#"),
                                     std::string("$iothub/twin/PATCH/properties/desired/#"),
                                     std::string("$iothub/methods/POST/#")}) {
      // Subscribing can itself produce messages: one kept for the device while it was away comes
      // out in the effects of its devicebound subscription.
      hubsim::Effects effects = hub.access(client, hubsim::Access::subscribe, publish(filter), wall(now));
      EXPECT_EQ(effects.verdict, hubsim::Verdict::allow) << filter;
      sent.insert(sent.end(), effects.messages.begin(), effects.messages.end());
    }
    return sent;
  }
  // A device's request, as the broker hands it on once the access check let it through.
  hubsim::Outbox request(hubsim::Hub& hub, std::uintptr_t n, const std::string& id, const std::string& topic,
                         const std::string& body, Steady at = steady_start) {
    // Follows the broker's two steps, the access check and then the message itself. Requests that
    // access() would turn away cannot go through this helper, as the first expectation would fail.
    const hubsim::Client client = device(n, id);
    EXPECT_EQ(hub.access(client, hubsim::Access::write, publish(topic, body), wall(now)).verdict, hubsim::Verdict::allow);
    // The verdict refuse means here that the hub has dealt with the request and the broker must
    // not route it to subscribers. The answer, if there is one, is in the messages of the effects.
    const hubsim::Effects effects = hub.message(client, publish(topic, body), wall(now), at);
    EXPECT_EQ(effects.verdict, hubsim::Verdict::refuse) << "a request is acknowledged and never routed";
    return effects.messages;
  }
  // The owner's request: everything it sent, or the one answer it got.
  hubsim::Outbox owner_sends(hubsim::Hub& hub, const std::string& text, Steady at = steady_start) {
    // Returns what the hub sent in its order, so a message for a device comes before the owner's
    // answer in the same outbox. Use owner() when the answer alone matters.
    EXPECT_EQ(hub.access(owner_client, hubsim::Access::write, publish(hubsim::owner_request_topic), wall(now)).verdict,
              hubsim::Verdict::allow);
    return hub.message(owner_client, publish(hubsim::owner_request_topic, text), wall(now), at).messages;
  }
  // Skips messages meant for devices and parses the first reply addressed to the owner. When there
  // is no answer yet, as for a method call that has just gone out to its device, it returns a JSON
  // null, which callers can check with is_object().
  ordered_json owner(hubsim::Hub& hub, const std::string& text) {
    for (const hubsim::Outgoing& message : owner_sends(hub, text)) {
      if (message.topic == hubsim::owner_reply_topic && message.client_id == owner_client.id)
        return ordered_json::parse(message.payload);
    }
    return nullptr;
  }
  // Gives the payload alone, so it does not show whether the status in the answer's topic was 200.
  // A device without the twin subscription gets no answer, and the empty string returned then does
  // not parse as JSON.
  std::string twin_answer(hubsim::Hub& hub, std::uintptr_t n, const std::string& id, const std::string& rid) {
    const hubsim::Outbox out = request(hub, n, id, "$iothub/twin/GET/?$rid=" + rid, "");
    return out.size() == 1 ? out[0].payload : "";
  }

  // The owner's "status": its devices by id.
  std::map<std::string, ordered_json> status_of_devices(hubsim::Hub& hub, Steady at = steady_start) {
    // A map loses the order in which the hub listed the devices; the test of that order compares
    // the raw answer instead. The steady time decides which messages still fall within
    // messagesLastMinute.
    std::map<std::string, ordered_json> devices;
    for (const hubsim::Outgoing& message : owner_sends(hub, R"({"op":"status"})", at)) {
      const ordered_json answer = ordered_json::parse(message.payload);
      EXPECT_EQ(answer["status"], 200) << answer;
      for (const ordered_json& device : answer["devices"]) devices[device["deviceId"]] = device;
    }
    return devices;
  }

  const hubsim::WallTime hub_started = wall(now - 600, 250);
  // Declared before hub_, and members are destroyed in reverse order, so the folder outlives the
  // hub that works in it.
  TempFolder state_;
  std::unique_ptr<hubsim::Hub> hub_;
};

// ---- Topics ----

struct TopicCase : harness::Row {
  // A row is an aggregate: its first text goes to the Row base as the row's name, and the rest
  // fill these members in order. Reordering the members changes what the rows in the table mean.
  std::string topic;
  hubsim::DevicePublish kind;
};

// Needs no hub: the sorting is a plain function of the topic and the device id, so the rows run
// without the fixture's folder and registry.
class DevicePublishTopic : public ::testing::TestWithParam<TopicCase> {};

// Sorting is done from the view of dev1 throughout, which makes the dev2 row the case of a foreign
// topic.
TEST_P(DevicePublishTopic, IsSortedIntoTelemetryRequestsOrRefusals) {
  EXPECT_EQ(hubsim::sort_device_publish(GetParam().topic, "dev1"), GetParam().kind) << GetParam().topic;
}

using Kind = hubsim::DevicePublish;
// The two refusals have different consequences elsewhere: a not_its_own publish makes access()
// disconnect the device, while an unserved one passes the check and is dropped with a log line.
// The row without the last slash shows that the prefix must match up to and including it.
INSTANTIATE_TEST_SUITE_P(
    Hub, DevicePublishTopic,
    ::testing::Values(TopicCase{"telemetry", "devices/dev1/messages/events/", Kind::telemetry},
                      TopicCase{"telemetry_with_properties", "devices/dev1/messages/events/a=b&%24.ct=x", Kind::telemetry},
                      TopicCase{"telemetry_without_its_last_slash", "devices/dev1/messages/events", Kind::not_its_own},
                      TopicCase{"telemetry_one_level_deeper", "devices/dev1/messages/events/a/b", Kind::not_its_own},
                      TopicCase{"another_devices_telemetry", "devices/dev2/messages/events/", Kind::not_its_own},
                      TopicCase{"wildcard_in_properties", "devices/dev1/messages/events/a=#", Kind::not_its_own},
                      TopicCase{"twin_get", "$iothub/twin/GET/?$rid=1", Kind::twin_request},
                      TopicCase{"reported_patch", "$iothub/twin/PATCH/properties/reported/?$rid=1", Kind::twin_request},
                      TopicCase{"method_answer", "$iothub/methods/res/200/?$rid=1", Kind::method_answer},
                      TopicCase{"method_call_topic", "$iothub/methods/POST/m/?$rid=1", Kind::unserved},
                      TopicCase{"other_iothub_topic", "$iothub/unserved", Kind::unserved},
                      TopicCase{"own_inbox", "devices/dev1/messages/devicebound/", Kind::not_its_own},
                      TopicCase{"owner_request_topic", "$hubsim/request", Kind::not_its_own}),
    harness::RowName());

// inbox_of returns 0 when the filter is no inbox of the given device. A filter must match an
// inbox's form exactly: one that merely covers it, such as $iothub/#, or that ends in + instead of
// #, counts as none.
TEST(Hub, FiltersAreInboxesOfOneDeviceOnly) {
  EXPECT_EQ(hubsim::inbox_of("devices/dev1/messages/devicebound/#", "dev1"), hubsim::inbox_c2d);
  EXPECT_EQ(hubsim::inbox_of("devices/dev1/messages/devicebound/#", "dev2"), 0u);
  EXPECT_EQ(hubsim::inbox_of("$iothub/twin/res/#", "dev1"), hubsim::inbox_twin_responses);
  EXPECT_EQ(hubsim::inbox_of("$iothub/twin/PATCH/properties/desired/#", "dev1"), hubsim::inbox_desired_patches);
  EXPECT_EQ(hubsim::inbox_of("$iothub/methods/POST/#", "dev1"), hubsim::inbox_method_calls);
  // The broader filters would include other devices' messages or topics that are not inboxes, and
  // the last one is the device's own telemetry, which it sends but may not receive.
  for (const char* filter : {"#", "$iothub/#", "devices/+/messages/devicebound/#", "$iothub/twin/res/+",
                             "devices/dev1/messages/events/#"})
    EXPECT_EQ(hubsim::inbox_of(filter, "dev1"), 0u) << filter;
  // The monitor may name one device or put + in its place, but the rest of the filter must be the
  // telemetry form. The refused row with a/b has one level too many for a device id.
  EXPECT_TRUE(hubsim::is_monitor_filter("devices/+/messages/events/#"));
  EXPECT_TRUE(hubsim::is_monitor_filter("devices/dev1/messages/events/#"));
  for (const char* filter : {"#", "devices/#", "devices/+/messages/devicebound/#", "$iothub/twin/res/#",
                             "devices/a/b/messages/events/#"})
    EXPECT_FALSE(hubsim::is_monitor_filter(filter)) << filter;
  // The value sought is the second parameter, so the search must go past the & and stop at the end
  // of the topic. A missing parameter gives an empty text, the same as one present with no value.
  EXPECT_EQ(hubsim::query_value("$iothub/twin/res/204/?$rid=7&$version=2", "$version"), "2");
  EXPECT_EQ(hubsim::query_value("$iothub/twin/GET/", "$rid"), "");
}

// ---- Logins and tokens ----

struct LoginCase : harness::Row {
  std::string client_id;
  std::optional<std::string> user;      // nullopt: none given
  std::optional<std::string> password;  // nullopt: none given; "TOKEN" a good one for the client id
  // Applies to the login as a whole; a row does not say at which step it was turned away except
  // through its log part.
  bool admitted;
  std::string logged_part;               // why, in the log
  std::string address = "127.0.0.1";     // where the client connects from
};

class Login : public HubTest, public ::testing::WithParamInterface<LoginCase> {};

// One login per row against the fixture's hub, at the wall time now. The tokens marked TOKEN are
// good for another 60 seconds, so where such a row is refused the cause lies elsewhere.
TEST_P(Login, IsAdmittedOrRefusedWithItsReasonLogged) {
  const LoginCase& row = GetParam();
  // The row without a client id still needs a well-formed token, so it is signed for dev1. That
  // leaves the missing id as the reason for the refusal.
  const std::string good = token(row.client_id.empty() ? "dev1" : row.client_id, now + 60);
  // Comparing an empty optional with TOKEN is simply false, and the empty text then put here is
  // not used: the call below passes a null pointer when the row gives no password.
  const std::string password = row.password == "TOKEN" ? good : row.password.value_or("");
  // No user name and no password are passed as null pointers, which is different from passing
  // empty texts. The Client still needs some user text, so it gets an empty one.
  const hubsim::Effects effects =
      hub_->login(hubsim::Client{handle(1), row.client_id, row.user.value_or(""), row.address},
                  row.user ? row.user->c_str() : nullptr, row.password ? password.c_str() : nullptr, wall(now));
  EXPECT_EQ(effects.verdict, row.admitted ? hubsim::Verdict::allow : hubsim::Verdict::refuse);
  // An empty log part is a claim of its own: nothing at all may be logged. The admitted owner and
  // monitor rows rely on it.
  if (row.logged_part.empty()) {
    EXPECT_TRUE(logged.empty()) << ::testing::PrintToString(logged);
  } else {
    EXPECT_TRUE(was_logged(row.logged_part)) << ::testing::PrintToString(logged);
  }
  // Only a device's login opens a connection of the hub's.
  const bool device_admitted = row.admitted && row.user && row.user->find("api-version") != std::string::npos;
  EXPECT_EQ(hub_->connections().size(), device_admitted ? 1u : 0u);
}

// Wrapping api in std::string is needed because two C strings cannot be joined with +. The result
// is the plain good user name that the rows extend or misuse.
const std::string dev1_user = "localhost/dev1" + std::string(api);
// Rows with two things wrong show which check speaks first: the owner from the network with a
// wrong password is refused for the address. The wrong passwords are one letter short, so a
// comparison of prefixes would not pass. Expiry is tried at now - 1, now and now + 1, and only the
// last is admitted.
INSTANTIATE_TEST_SUITE_P(
    Hub, Login,
    ::testing::Values(
        LoginCase{"good", "dev1", dev1_user, "TOKEN", true, "device 'dev1' logged in with api-version 2021-04-12"},
        LoginCase{"with_more_parameters", "dev1", dev1_user + "&DeviceClientType=c%2F1&model-id=dtmi:x;1", "TOKEN",
                  true, "logged in"},
        LoginCase{"no_password", "dev1", dev1_user, std::nullopt, false, "no user name, password or client id"},
        LoginCase{"no_user_name", "dev1", std::nullopt, "TOKEN", false, "no user name, password or client id"},
        LoginCase{"no_client_id", "", dev1_user, "TOKEN", false, "no user name, password or client id"},
        LoginCase{"monitor", "m", "hubsim-monitor", "monitor secret", true, ""},
        LoginCase{"monitor_wrong_password", "m", "hubsim-monitor", "monitor secre", false, "wrong monitor password"},
        LoginCase{"owner", "o", "hubsim-owner", "owner secret", true, ""},
        LoginCase{"owner_with_a_device_token", "dev1", "hubsim-owner", "TOKEN", false, "wrong owner password"},
        // The hub's own identities only from this machine's loopback addresses; devices from anywhere.
        LoginCase{"owner_from_the_network", "o", "hubsim-owner", "owner secret", false,
                  "refused device 'o': owner identity from a non-loopback address (10.1.2.3)", "10.1.2.3"},
        LoginCase{"owner_from_the_network_with_a_wrong_password", "o", "hubsim-owner", "owner secre", false,
                  "owner identity from a non-loopback address (192.168.0.9)", "192.168.0.9"},
        LoginCase{"owner_with_no_address", "o", "hubsim-owner", "owner secret", false,
                  "owner identity from a non-loopback address ()", ""},
        LoginCase{"owner_from_ipv6_loopback", "o", "hubsim-owner", "owner secret", true, "", "::1"},
        LoginCase{"owner_from_mapped_loopback", "o", "hubsim-owner", "owner secret", true, "", "::ffff:127.0.0.1"},
        LoginCase{"monitor_from_the_network", "m", "hubsim-monitor", "monitor secret", false,
                  "refused device 'm': monitor identity from a non-loopback address (fd00::5)", "fd00::5"},
        LoginCase{"monitor_from_another_loopback_address", "m", "hubsim-monitor", "monitor secret", true, "",
                  "127.0.1.1"},
        LoginCase{"device_from_the_network", "dev1", dev1_user, "TOKEN", true, "logged in", "10.1.2.3"},
        LoginCase{"client_id_outside_the_rule", "dev 1", "localhost/dev 1" + std::string(api), "TOKEN", false,
                  "client id is not a device id the hub takes"},
        LoginCase{"not_registered", "ghost", "localhost/ghost" + std::string(api), "TOKEN", false,
                  "refused device 'ghost': not in the registry"},
        LoginCase{"disabled", "off", "localhost/off" + std::string(api), "TOKEN", false, "refused device 'off': disabled"},
        LoginCase{"user_name_for_another_host", "dev1", "elsewhere/dev1" + std::string(api), "TOKEN", false,
                  "user name is not for this host and device"},
        LoginCase{"user_name_of_another_device", "dev1", "localhost/dev2" + std::string(api), "TOKEN", false,
                  "user name is not for this host and device"},
        LoginCase{"api_version_from_the_future", "dev1", "localhost/dev1/?api-version=2099-01-01", "TOKEN", false,
                  "unsupported api-version '2099-01-01'"},
        LoginCase{"api_version_twice", "dev1", dev1_user + "&api-version=2021-04-12", "TOKEN", false,
                  "names the api-version twice"},
        LoginCase{"password_not_a_token", "dev1", dev1_user, "hunter2", false,
                  "password is not a shared access signature"},
        LoginCase{"token_of_another_device", "dev1", dev1_user, token("dev2", now + 60), false,
                  "token is for another resource"},
        // A token is good until its expiry, not at it.
        LoginCase{"token_expired", "dev1", dev1_user, token("dev1", now), false, "refused device 'dev1': token expired"},
        LoginCase{"token_expired_a_second_ago", "dev1", dev1_user, token("dev1", now - 1), false, "token expired"},
        LoginCase{"token_good_for_a_second_more", "dev1", dev1_user, token("dev1", now + 1), true, "logged in"},
        LoginCase{"token_signed_with_another_key", "dev1", dev1_user, token("dev1", now + 60, other_key), false,
                  "signature does not match"}),
    harness::RowName());

// The device-id rule, at each edge of the characters it allows and of its length.
struct DeviceIdCase : harness::Row {
  // Lengths are counted in bytes, and the text may hold a NUL, so the rule has to work on the
  // whole std::string and not on a C string.
  std::string id;
  bool taken;
};

// The rule lives in the course library and is a plain function, so no hub is needed.
class DeviceIdRule : public ::testing::TestWithParam<DeviceIdCase> {};

// The id is shown on failure, which matters for rows that differ from an accepted one by a single
// neighbouring character.
TEST_P(DeviceIdRule, TakesLettersDigitsAndItsPunctuationUpToItsLength) {
  EXPECT_EQ(course::is_device_id(GetParam().id), GetParam().taken) << GetParam().id;
}

// The rows sit on both sides of the ranges in ASCII: Z is taken and [ right after it is not, a is
// taken and ` right before it is not. The NUL row gives its length of 3, as the text would
// otherwise end after the a. The length limit is tried at 128 and 129.
INSTANTIATE_TEST_SUITE_P(
    Hub, DeviceIdRule,
    ::testing::Values(DeviceIdCase{"upper_case_ends", "AZ", true}, DeviceIdCase{"lower_case_ends", "az", true},
                      DeviceIdCase{"digit_ends", "09", true},
                      // '@' is the neighbour of 'A' and ':' of '9', both punctuation of the rule.
                      DeviceIdCase{"before_A", "@", true}, DeviceIdCase{"after_nine", ":", true},
                      DeviceIdCase{"after_Z", "[", false}, DeviceIdCase{"before_a", "`", false},
                      DeviceIdCase{"after_z", "{", false}, DeviceIdCase{"before_zero", "/", false},
                      DeviceIdCase{"first_and_last_punctuation", "-%", true},
                      DeviceIdCase{"all_punctuation", "-._:@=!,()*$'%", true},
                      DeviceIdCase{"tilde", "a~", false}, DeviceIdCase{"plus", "a+", false},
                      DeviceIdCase{"hash", "a#", false}, DeviceIdCase{"space", "a b", false},
                      DeviceIdCase{"ampersand", "a&b", false}, DeviceIdCase{"semicolon", "a;b", false},
                      DeviceIdCase{"nul", std::string("a\0b", 3), false}, DeviceIdCase{"high_byte", "a\xc3\xa9", false},
                      DeviceIdCase{"empty", "", false}, DeviceIdCase{"one_character", "a", true},
                      DeviceIdCase{"longest", repeated("a", 128), true},
                      DeviceIdCase{"one_over_the_longest", repeated("a", 129), false}),
    harness::RowName());

// A hub known by several names (a room's DNS name, its address) takes a device that gives any of
// them, with a token signed for the name it gave.
struct HostNameCase : harness::Row {
  // Goes into the user name, while token_host goes into the resource the token is signed for.
  // Keeping the two apart lets a row mix two names of the same hub.
  std::string user_host;
  std::string token_host;
  bool admitted;
  std::string logged_part;
};

class HostNames : public HubTest, public ::testing::WithParamInterface<HostNameCase> {};

// A good token for one of the hub's names does not serve for another: the name in the user name
// picks the one the token is checked against.
TEST_P(HostNames, AnyOfTheHubsNamesWithATokenForTheSameName) {
  const HostNameCase& row = GetParam();
  // The hub gets its own three names here instead of the fixture's single localhost. It shares the
  // fixture's registry, so dev1 and its key are known to it.
  const std::unique_ptr<hubsim::Hub> hub = make_hub(50, {"localhost", "hub.room", "10.1.2.3"});
  const hubsim::Client client{handle(1), "dev1", row.user_host + "/dev1" + api, "10.0.0.7"};
  // Signed directly and not through token(), which would fix the host to localhost.
  const std::string password = *hubcodec::make_sas_token(row.token_host, "dev1", key, now + 60);
  EXPECT_EQ(hub->login(client, client.user.c_str(), password.c_str(), wall(now)).verdict,
            row.admitted ? hubsim::Verdict::allow : hubsim::Verdict::refuse);
  EXPECT_TRUE(was_logged(row.logged_part)) << ::testing::PrintToString(logged);
}

// In the mixed row both names belong to the hub, and the user name alone would be accepted; it is
// the token that fails. In the last row the user name fails before the token matters.
INSTANTIATE_TEST_SUITE_P(
    Hub, HostNames,
    ::testing::Values(HostNameCase{"loopback_name", "localhost", "localhost", true, "logged in"},
                      HostNameCase{"room_name", "hub.room", "hub.room", true, "logged in"},
                      HostNameCase{"room_address", "10.1.2.3", "10.1.2.3", true, "logged in"},
                      HostNameCase{"token_for_another_of_its_names", "hub.room", "localhost", false,
                                   "token is for another resource"},
                      HostNameCase{"a_name_it_does_not_have", "hub.other", "hub.other", false,
                                   "user name is not for this host and device"}),
    harness::RowName());

// ---- Where the hub's own identities may log in from ----

struct AddressCase : harness::Row {
  // Exactly as the broker reports it, as text. A value that does not parse as an address has to
  // count as not loopback.
  std::string address;
  bool loopback;
};

// Tests the function that the login check for owner and monitor depends on; the Login rows cover
// how its answer is used.
class LoopbackAddress : public ::testing::TestWithParam<AddressCase> {};

// A false result keeps owner and monitor out, so doubtful forms belong on that side.
TEST_P(LoopbackAddress, IsThisMachinesOnlyWhenWellFormed) {
  EXPECT_EQ(hubsim::is_loopback_address(GetParam().address), GetParam().loopback) << GetParam().address;
}

// The mapped form is ::ffff: followed by an IPv4 address, and 7f00:1 in hex is 127.0.0.1. The
// compatible row lacks the ffff group and the translated row has it one group further left, so
// neither counts. The NUL row is 19 bytes long; read as a C string it would end after 127.0.0.1.
INSTANTIATE_TEST_SUITE_P(
    Hub, LoopbackAddress,
    ::testing::Values(AddressCase{"ipv4_loopback", "127.0.0.1", true},
                      AddressCase{"ipv4_loopback_net_lowest", "127.0.0.0", true},
                      AddressCase{"ipv4_loopback_net_highest", "127.255.255.255", true},
                      AddressCase{"ipv4_below_the_loopback_net", "126.255.255.255", false},
                      AddressCase{"ipv4_above_the_loopback_net", "128.0.0.1", false},
                      AddressCase{"ipv4_room_address", "10.0.0.7", false},
                      AddressCase{"ipv4_any", "0.0.0.0", false},
                      AddressCase{"ipv6_loopback", "::1", true},
                      AddressCase{"ipv6_loopback_written_out", "0:0:0:0:0:0:0:1", true},
                      AddressCase{"ipv6_any", "::", false},
                      AddressCase{"ipv6_next_to_loopback", "::2", false},
                      AddressCase{"ipv6_link_local", "fe80::1", false},
                      AddressCase{"ipv6_unique_local", "fd00::1", false},
                      AddressCase{"mapped_loopback", "::ffff:127.0.0.1", true},
                      AddressCase{"mapped_loopback_net", "::ffff:127.8.9.10", true},
                      AddressCase{"mapped_loopback_in_hex", "::FFFF:7f00:1", true},
                      AddressCase{"mapped_room_address", "::ffff:10.0.0.7", false},
                      AddressCase{"compatible_not_mapped", "::127.0.0.1", false},
                      AddressCase{"translated_not_mapped", "::ffff:0:127.0.0.1", false},
                      AddressCase{"empty", "", false},
                      AddressCase{"a_name", "localhost", false},
                      AddressCase{"with_a_port", "127.0.0.1:8883", false},
                      AddressCase{"in_brackets", "[::1]", false},
                      AddressCase{"with_a_zone", "::1%lo", false},
                      AddressCase{"short_ipv4_form", "127.1", false},
                      AddressCase{"leading_zeros", "127.000.000.001", false},
                      AddressCase{"five_parts", "127.0.0.1.5", false},
                      AddressCase{"blank_before", " 127.0.0.1", false},
                      AddressCase{"blank_after", "127.0.0.1 ", false},
                      AddressCase{"nul_inside", std::string("127.0.0.1\0.10.0.0.7", 19), false}),
    harness::RowName());

// ---- Access ----

struct AccessCase : harness::Row {
  // Chosen by number so that a row stays a plain aggregate; the test turns it into one of the
  // three clients.
  int who;  // 0 device dev1, 1 monitor, 2 owner
  hubsim::Access access;
  std::string topic;
  int qos;
  hubsim::Verdict verdict;
  // Empty here means that the log is not looked at, unlike in LoginCase, where it means that
  // nothing may be logged.
  std::string logged_part = {};
};

// Uses the fixture's hub because the answer for a device depends on its being logged in.
class AccessCheck : public HubTest, public ::testing::WithParamInterface<AccessCase> {};

// A pure decision: whatever the verdict, no message may come out of these checks. Messages from an
// access check belong to subscriptions that release waiting messages and to retained wills.
TEST_P(AccessCheck, DecidesByWhoAndTopic) {
  const AccessCase& row = GetParam();
  // Logged in without subscriptions, so that the subscribe rows are the first ones this connection
  // makes. The step is harmless for the monitor and owner rows, whose clients are not in the table
  // of connections.
  connect(*hub_, 1, "dev1", false);
  // The device client is built again from the same n and id, which gives the same handle as the
  // one connect() logged in.
  const hubsim::Client client = row.who == 0 ? device(1, "dev1") : row.who == 1 ? monitor_client : owner_client;
  const hubsim::Effects effects = hub_->access(client, row.access, publish(row.topic, "", row.qos), wall(now));
  EXPECT_EQ(effects.verdict, row.verdict);
  EXPECT_TRUE(effects.messages.empty());
  if (!row.logged_part.empty()) {
    EXPECT_TRUE(was_logged(row.logged_part)) << ::testing::PrintToString(logged);
  }
}

using hubsim::Access;
using hubsim::Verdict;
// The pattern to keep: a device that publishes where it may not, or with QoS 2, is disconnected,
// while a subscription or delivery it may not have is only refused. Monitor and owner are refused
// in these rows, not disconnected.
INSTANTIATE_TEST_SUITE_P(
    Hub, AccessCheck,
    ::testing::Values(
        AccessCase{"device_telemetry", 0, Access::write, "devices/dev1/messages/events/", 1, Verdict::allow},
        AccessCase{"device_qos_2", 0, Access::write, "devices/dev1/messages/events/", 2, Verdict::disconnect,
                   "device 'dev1' used QoS 2; disconnecting"},
        AccessCase{"device_to_anothers_topic", 0, Access::write, "devices/dev2/messages/events/", 0,
                   Verdict::disconnect, "device 'dev1' published to 'devices/dev2/messages/events/'; disconnecting"},
        AccessCase{"device_request", 0, Access::write, "$iothub/twin/GET/?$rid=1", 0, Verdict::allow},
        AccessCase{"device_as_owner", 0, Access::write, "$hubsim/request", 0, Verdict::disconnect, "disconnecting"},
        AccessCase{"device_subscribes_to_everything", 0, Access::subscribe, "#", 0, Verdict::refuse,
                   "device 'dev1' may not subscribe to '#'; refused"},
        AccessCase{"device_subscribes_to_anothers_inbox", 0, Access::subscribe,
                   "devices/dev2/messages/devicebound/#", 0, Verdict::refuse, "may not subscribe"},
        AccessCase{"device_receives_its_inbox", 0, Access::read, "devices/dev1/messages/devicebound/a=b", 1,
                   Verdict::allow},
        AccessCase{"device_receives_anothers_inbox", 0, Access::read, "devices/dev2/messages/devicebound/", 1,
                   Verdict::refuse},
        AccessCase{"device_receives_telemetry", 0, Access::read, "devices/dev1/messages/events/", 0, Verdict::refuse},
        AccessCase{"monitor_subscribes_to_telemetry", 1, Access::subscribe, "devices/+/messages/events/#", 0,
                   Verdict::allow},
        AccessCase{"monitor_subscribes_to_inboxes", 1, Access::subscribe, "devices/+/messages/devicebound/#", 0,
                   Verdict::refuse, "monitor 'hubsim/monitor/1' may not subscribe"},
        AccessCase{"monitor_publishes", 1, Access::write, "devices/dev1/messages/events/", 0, Verdict::refuse},
        AccessCase{"monitor_receives_twin_answer", 1, Access::read, "$iothub/twin/res/200/?$rid=1", 0,
                   Verdict::refuse},
        AccessCase{"owner_request", 2, Access::write, "$hubsim/request", 1, Verdict::allow},
        AccessCase{"owner_as_device", 2, Access::write, "devices/dev1/messages/events/", 0, Verdict::refuse},
        AccessCase{"owner_subscribes", 2, Access::subscribe, "$hubsim/reply", 0, Verdict::refuse,
                   "owner 'hubsim/owner/1' may not subscribe"},
        AccessCase{"owner_receives_its_reply", 2, Access::read, "$hubsim/reply", 1, Verdict::allow}),
    harness::RowName());

// ---- Messages past the access check ----

TEST_F(HubTest, TelemetryOverTheLimitClosesTheConnectionAndRetainedIsPassedOnOnce) {
  // The connection stays in the hub's table after a disconnect verdict, because the hub waits for
  // the broker to report the end. That is why the test can go on using it for the retained
  // message.
  connect(*hub_, 1, "dev1");
  const std::string topic = "devices/dev1/messages/events/a=b";
  // Body and properties together: 256 KB is the limit.
  const std::string at_limit(256 * 1024 - 3, 'x');
  // The properties a=b take 3 bytes, so 262141 bytes of body make exactly 262144, which is still
  // accepted. The next message has one byte more and gives the 262145 of the log line.
  EXPECT_EQ(hub_->message(device(1, "dev1"), publish(topic, at_limit), wall(now), steady_start).verdict, Verdict::allow);
  EXPECT_EQ(hub_->message(device(1, "dev1"), publish(topic, at_limit + "y"), wall(now), steady_start).verdict, Verdict::disconnect);
  EXPECT_TRUE(was_logged("device 'dev1' sent a message of 262145 bytes (over 262144); disconnecting"));
  // The publish as the device made it is refused, and the hub sends its own copy in its place with
  // mqtt-retain=true added to the properties. Allowing the original as well would deliver the
  // message twice.
  const hubsim::Effects retained = hub_->message(device(1, "dev1"), publish(topic, "kept?", 1, true), wall(now), steady_start);
  EXPECT_EQ(retained.verdict, Verdict::refuse);
  ASSERT_EQ(retained.messages.size(), 1u);
  EXPECT_EQ(retained.messages[0].client_id, "") << "routed to the subscribers";
  // Joined with & because the topic already has a property. The will test below shows the case
  // without one, where nothing is put in front.
  EXPECT_EQ(retained.messages[0].topic, topic + "&mqtt-retain=true");
  EXPECT_EQ(retained.messages[0].payload, "kept?");
  EXPECT_EQ(retained.messages[0].qos, 1);
}

// ---- The telemetry limit ----

struct ParseLimitCase : harness::Row {
  // The text as given by whoever sets the limit; an empty optional as the expected value means it
  // is refused and not replaced by a default.
  std::string text;
  std::optional<std::size_t> value;
};

// Works on parse_limit alone, with the range the telemetry limit uses.
class ParseLimit : public ::testing::TestWithParam<ParseLimitCase> {};

// The lower bound of 1 is passed in by the caller, so the refusal of 0 comes from the range and
// not from the digits.
TEST_P(ParseLimit, TakesDecimalDigitsWithinItsRangeOnly) {
  EXPECT_EQ(hubsim::parse_limit(GetParam().text, 1, hubsim::max_telemetry_limit), GetParam().value);
}

// Both ends of the range are tried with their neighbours: 1 and 0, 100000 and 100001. The 23-digit
// number exceeds 64 bits and must be refused and not wrap round to a small value. Leading zeros
// are taken, but a sign, a blank or anything after the digits is not.
INSTANTIATE_TEST_SUITE_P(
    Hub, ParseLimit,
    ::testing::Values(ParseLimitCase{"least", "1", 1}, ParseLimitCase{"default", "100", 100},
                      ParseLimitCase{"most", "100000", 100000}, ParseLimitCase{"leading_zero", "0100", 100},
                      ParseLimitCase{"zero", "0", std::nullopt}, ParseLimitCase{"over", "100001", std::nullopt},
                      ParseLimitCase{"too_many_digits", "99999999999999999999999", std::nullopt},
                      ParseLimitCase{"empty", "", std::nullopt}, ParseLimitCase{"negative", "-1", std::nullopt},
                      ParseLimitCase{"plus_sign", "+5", std::nullopt}, ParseLimitCase{"blank", " 5", std::nullopt},
                      ParseLimitCase{"trailing_text", "12a", std::nullopt},
                      ParseLimitCase{"fraction", "1.5", std::nullopt}),
    harness::RowName());

// One step of a table of telemetry: at `at_ms` (steady time, from the start) the device sends
// `sends` messages; the first `admitted` pass and the rest are refused with the connection (those
// after the first stand for messages already on their way). A step with `reconnect` ends the
// device's connection and logs it in again on a new one instead.
struct TelemetryStep {
  // Also the key under which the test keeps the device's current connection, so steps of the same
  // id share one connection until a reconnect step.
  std::string id;
  std::int64_t at_ms;
  int sends = 0;
  // Counted from the front: of sends messages the first admitted must pass and the others must get
  // a disconnect. With 4 and 3 the fourth message is the one refused.
  int admitted = 0;
  bool reconnect = false;
};

struct TelemetryCase : harness::Row {
  // Given to a hub made for the row, so the default of 100 messages does not have to be reached in
  // most of them.
  std::size_t limit;
  std::vector<TelemetryStep> steps;
  std::string logged_part;  // "" nothing of the limit is logged
};

// Its time and counts are zero because such a step sends nothing; the time of the next sending
// step decides whether a new second has begun.
TelemetryStep reconnect(const std::string& id) { return TelemetryStep{id, 0, 0, 0, true}; }

// Builds a hub of its own in each row, while the fixture supplies the registry and the log.
class TelemetryPerSecond : public HubTest, public ::testing::WithParamInterface<TelemetryCase> {};

// Steps are played in order on the steady clock, with the wall clock standing still at now. The
// limit must therefore follow the steady time handed in, whatever the time of day does.
TEST_P(TelemetryPerSecond, CutsADeviceOffAtItsFirstMessageOverTheLimitWithinASecond) {
  const TelemetryCase& row = GetParam();
  const std::unique_ptr<hubsim::Hub> hub = make_hub(50, {"localhost"}, row.limit);
  // The handle number of the connection each device has at present. A device enters it at its
  // first step, so a row does not have to begin with a login.
  std::map<std::string, std::uintptr_t> handles;
  std::uintptr_t next_handle = 1;
  for (const TelemetryStep& step : row.steps) {
    if (!handles.contains(step.id) || step.reconnect) {
      // The broker's report of the end comes before the new login, so this is a plain reconnect
      // and not a takeover; two open connections at once have a test of their own below.
      if (handles.contains(step.id)) hub->disconnected(handle(handles[step.id]), wall(now));
      // A fresh number for every login keeps a new connection from being mistaken for the one just
      // closed.
      handles[step.id] = next_handle++;
      connect(*hub, handles[step.id], step.id, false);
    }
    // Messages after the first refused one still go to the hub on the same connection, and must be
    // refused as well, since the hub has not yet been told that the connection ended.
    for (int i = 0; i < step.sends; ++i) {
      const hubsim::Verdict verdict =
          hub->message(device(handles[step.id], step.id), publish("devices/" + step.id + "/messages/events/", "t"),
                       wall(now), steady(step.at_ms))
              .verdict;
      EXPECT_EQ(verdict, i < step.admitted ? Verdict::allow : Verdict::disconnect)
          << step.id << " at " << step.at_ms << " ms, message " << i + 1;
    }
  }
  // Looks for the limit's own wording, because the logins of these rows leave lines in the log
  // too.
  if (row.logged_part.empty()) {
    EXPECT_FALSE(was_logged("telemetry messages in a second")) << ::testing::PrintToString(logged);
  } else {
    EXPECT_TRUE(was_logged(row.logged_part)) << ::testing::PrintToString(logged);
  }
}

// Shared by most rows below; the 3 in it is the limit of those rows, so a row with another limit
// needs its own text.
const std::string dev1_over_3 = "device 'dev1' sent over 3 telemetry messages in a second; disconnecting";

// A second opens with the first message and lasts 1000 ms: opened at 500, it still covers 1499 and
// is over at 1500. Reconnecting does not open a new one, so two messages at 0 and two at 10 admit
// one of the later two. Refused messages do not extend it either: after 0 and 400 the device may
// send three again at 1000.
INSTANTIATE_TEST_SUITE_P(
    Hub, TelemetryPerSecond,
    ::testing::Values(
        TelemetryCase{"at_the_limit", 3, {{"dev1", 0, 3, 3}}, ""},
        TelemetryCase{"one_over_the_limit", 3, {{"dev1", 0, 4, 3}}, dev1_over_3},
        TelemetryCase{"spread_over_its_second", 3, {{"dev1", 0, 2, 2}, {"dev1", 999, 2, 1}}, dev1_over_3},
        TelemetryCase{"the_next_second_admitted_again", 3, {{"dev1", 0, 4, 3}, reconnect("dev1"), {"dev1", 1000, 3, 3}},
                  dev1_over_3},
        // The second is counted from the device's first message, not from the clock's whole seconds.
        TelemetryCase{"second_opens_at_the_first_message",
                  3,
                  {{"dev1", 500, 3, 3}, {"dev1", 1499, 1, 0}, reconnect("dev1"), {"dev1", 1500, 3, 3}},
                  dev1_over_3},
        TelemetryCase{"a_steady_device_at_the_limit", 2,
                  {{"dev1", 0, 1, 1}, {"dev1", 500, 1, 1}, {"dev1", 1000, 1, 1}, {"dev1", 1500, 1, 1},
                   {"dev1", 2000, 1, 1}},
                  ""},
        TelemetryCase{"other_devices_untouched", 3, {{"dev1", 0, 5, 3}, {"dev2", 0, 3, 3}},
                  dev1_over_3},
        TelemetryCase{"each_device_counted_apart", 3, {{"dev1", 0, 3, 3}, {"dev2", 10, 4, 3}},
                  "device 'dev2' sent over 3 telemetry messages in a second"},
        // A device that logs in again at once has not started a new second (see telemetry_limit.h).
        TelemetryCase{"a_reconnect_within_the_second_is_still_over",
                  3,
                  {{"dev1", 0, 4, 3}, reconnect("dev1"), {"dev1", 400, 1, 0}, reconnect("dev1"), {"dev1", 1000, 3, 3}},
                  dev1_over_3},
        TelemetryCase{"a_reconnect_does_not_count_anew", 3, {{"dev1", 0, 2, 2}, reconnect("dev1"), {"dev1", 10, 2, 1}},
                  dev1_over_3},
        TelemetryCase{"limit_of_one", 1, {{"dev1", 0, 2, 1}, reconnect("dev1"), {"dev1", 1000, 1, 1}},
                  "device 'dev1' sent over 1 telemetry messages in a second"},
        TelemetryCase{"default_limit", hubsim::default_telemetry_limit, {{"dev1", 0, 101, 100}},
                  "device 'dev1' sent over 100 telemetry messages in a second"}),
    harness::RowName());

// Counts belong to the device and not to its connection. Otherwise two connections open side by
// side during a takeover would have twice the limit.
TEST_F(HubTest, TelemetryLimitCountsTheConnectionsOfATakeoverTogether) {
  const std::unique_ptr<hubsim::Hub> hub = make_hub(50, {"localhost"}, 3);
  connect(*hub, 1, "dev1", false);
  // A second handle with the same id and no disconnected() for the first, which is how a takeover
  // looks to the hub.
  connect(*hub, 2, "dev1", false);  // before the broker has closed the first one
  const hubsim::Publish telemetry = publish("devices/dev1/messages/events/", "t");
  EXPECT_EQ(hub->message(device(1, "dev1"), telemetry, wall(now), steady(0)).verdict, Verdict::allow);
  EXPECT_EQ(hub->message(device(2, "dev1"), telemetry, wall(now), steady(1)).verdict, Verdict::allow);
  EXPECT_EQ(hub->message(device(1, "dev1"), telemetry, wall(now), steady(2)).verdict, Verdict::allow);
  // The fourth message within the second, though this connection has sent just two. Messages 1 and
  // 3 came on the first connection, 2 and 4 on the second.
  EXPECT_EQ(hub->message(device(2, "dev1"), telemetry, wall(now), steady(3)).verdict, Verdict::disconnect);
}

// Separates three things that happen on a refused message: the full log line is written once, the
// count of messages taken stays put, and the time of the last refusal moves on.
TEST_F(HubTest, DeviceOverItsTelemetryLimitIsLoggedInFullOnceAndItsReasonKept) {
  const std::unique_ptr<hubsim::Hub> hub = make_hub(50, {"localhost"}, 3);
  connect(*hub, 1, "dev1", false);
  // Wall times run from .700 to .709 and steady times from 0 to 9 ms, all in one second. Messages
  // 0 to 2 are taken and 3 to 9 refused.
  for (int i = 0; i < 10; ++i)
    hub->message(device(1, "dev1"), publish("devices/dev1/messages/events/", "t"), wall(now, 700 + i), steady(i));
  std::size_t in_full = 0;
  // Adds one for each matching line, since the comparison counts as 0 or 1. was_logged() would not
  // do, as it cannot tell one line from seven.
  for (const std::string& line : logged) in_full += line.find("telemetry messages in a second") != std::string::npos;
  EXPECT_EQ(in_full, 1u) << ::testing::PrintToString(logged);
  const ordered_json dev1 = status_of_devices(*hub, steady(10))["dev1"];
  EXPECT_EQ(dev1["messagesTotal"], 3) << "only the messages taken are counted";
  // The third message, i = 2, is the last one taken, hence .702; the seven refused ones leave this
  // time alone.
  EXPECT_EQ(dev1["lastMessageTime"], "2027-01-15T08:00:00.702Z");
  // The time is that of the tenth message, so the record follows each refusal although the log
  // mentions the first alone.
  EXPECT_EQ(dev1["lastRefusal"],
            (ordered_json{{"time", "2027-01-15T08:00:00.709Z"}, {"reason", "over the telemetry limit (3 messages a second)"}}));
}

// ---- The table of connections ----

TEST_F(HubTest, ConnectionEndsWithItsDisconnectAndAWillAfterItFollowsTheDevicesRules) {
  // A will is published by the broker for a connection that is already gone, so the hub gets it as
  // an access check from a client no longer in its table. The rules for telemetry have to be
  // applied right there.
  connect(*hub_, 1, "dev1");
  EXPECT_EQ(hub_->connections().size(), 1u);
  hub_->disconnected(handle(1), wall(now));
  EXPECT_EQ(hub_->connections().size(), 0u) << "nothing outlives its connection";
  // The answer 404 shows that the hub no longer finds a connection to send the call to.
  EXPECT_EQ(owner(*hub_, R"({"op":"method","deviceId":"dev1","method":"m"})")["status"], 404);
  // The broker publishes the will after the connection's end.
  const hubsim::Client gone = device(1, "dev1");
  // Ends with the slash and no properties, so that the copy of the retained will below gets its
  // first property without an &.
  const std::string topic = "devices/dev1/messages/events/";
  EXPECT_EQ(hub_->access(gone, Access::write, publish(topic, "bye"), wall(now)).verdict, Verdict::allow);
  // The retained will is replaced as retained telemetry is in message(): the original is refused
  // and a copy with the property goes out, here already from access().
  const hubsim::Effects retained = hub_->access(gone, Access::write, publish(topic, "bye", 0, true), wall(now));
  EXPECT_EQ(retained.verdict, Verdict::refuse);
  ASSERT_EQ(retained.messages.size(), 1u);
  EXPECT_EQ(retained.messages[0].topic, topic + "mqtt-retain=true");
  // 300 * 1024 is the 307200 of the log line. The verdict is refuse and not disconnect, as there
  // is no connection left to close.
  EXPECT_EQ(hub_->access(gone, Access::write, publish(topic, std::string(300 * 1024, 'x')), wall(now)).verdict,
            Verdict::refuse);
  EXPECT_TRUE(was_logged("sent a will message of 307200 bytes (over 262144); dropped"));
  // An open connection's twin request passes this check; after its end it is refused, with nobody
  // there to receive an answer.
  EXPECT_EQ(hub_->access(gone, Access::write, publish("$iothub/twin/GET/?$rid=1"), wall(now)).verdict, Verdict::refuse);
  // A topic of another device keeps its stricter verdict even now, so a will cannot be used to
  // publish in a foreign name.
  EXPECT_EQ(hub_->access(gone, Access::write, publish("devices/dev2/messages/events/"), wall(now)).verdict,
            Verdict::disconnect);
}

// One address beyond the loopback holds at most its share of the device connections (the broker's
// own limit is per listener, so one laptop could otherwise fill it): the login past the share is
// refused before its signature is looked at, with its reason kept for the class's status. A device
// logging in again from where its open connection is takes no more; another address, and the
// loopback, are not held back by it.
TEST_F(HubTest, OneAddressHoldsItsShareOfConnectionsAndNoMore) {
  // Taken from the hub's own constant, so the test follows when the default share changes.
  constexpr std::size_t share = hubsim::default_connections_per_address;
  std::vector<std::pair<std::string, bool>> devices;
  // Runs to share + 1 inclusive, which makes share + 2 devices: enough to fill the share, one more
  // to be refused, and another for the loopback login and the place that becomes free.
  for (std::size_t i = 0; i <= share + 1; ++i) devices.emplace_back("s" + std::to_string(i), true);
  write_registry(devices);
  // Made anew so that it starts from the registry just written. The fixture's first hub, which
  // knew dev1 and the others, is destroyed here.
  hub_ = make_hub();
  // Differs from device() in taking the address as an argument. Tokens are good for an hour, so no
  // refusal in this test comes from them.
  const auto login = [&](std::uintptr_t n, const std::string& id, const char* address) {
    const hubsim::Client client{handle(n), id, "localhost/" + id + api, address};
    return hub_->login(client, client.user.c_str(), token(id, now + 3600).c_str(), wall(now)).verdict;
  };
  // One under the share, then exactly the share.
  for (std::size_t i = 0; i < share; ++i)
    ASSERT_EQ(login(100 + i, "s" + std::to_string(i), "10.0.0.7"), Verdict::allow) << i;
  // One over: refused, a good token and all.
  logged.clear();
  EXPECT_EQ(login(100 + share, "s" + std::to_string(share), "10.0.0.7"), Verdict::refuse);
  EXPECT_TRUE(was_logged("refused device 's" + std::to_string(share) +
                         "': too many connections from its address (10.0.0.7 holds " + std::to_string(share) +
                         ", the most one address may hold)"))
      << ::testing::PrintToString(logged);
  // The refusal has to appear in the owner's status and not just in the log, so that whoever looks
  // there learns why the device stays away.
  const ordered_json status = owner(*hub_, R"({"op":"status"})");
  bool kept = false;
  // The devices come as an array, so the one refused is searched by id; kept stays false if it is
  // missing or has another reason.
  for (const ordered_json& device : status["devices"])
    if (device["deviceId"] == "s" + std::to_string(share))
      kept = device["lastRefusal"]["reason"] == "too many connections from its address";
  EXPECT_TRUE(kept) << status.dump();
  // A device already in logs in again from the same address: the broker closes its old connection.
  EXPECT_EQ(login(300, "s0", "10.0.0.7"), Verdict::allow);
  // Handle 100 was the first connection of s0, which has just logged in again as 300. Once it is
  // gone, the address holds its full share again with s0 counted once.
  hub_->disconnected(handle(100), wall(now));
  // Another address, and the loopback, are their own.
  EXPECT_EQ(login(400, "s" + std::to_string(share), "10.0.0.8"), Verdict::allow);
  EXPECT_EQ(login(401, "s" + std::to_string(share + 1), "127.0.0.1"), Verdict::allow);
  // A connection that ends makes room for one more.
  EXPECT_EQ(login(402, "s" + std::to_string(share + 1), "10.0.0.7"), Verdict::refuse);
  // Handle 101 belongs to s1. Its end frees one place, and the same login that was refused a line
  // earlier is admitted.
  hub_->disconnected(handle(101), wall(now));
  EXPECT_EQ(login(402, "s" + std::to_string(share + 1), "10.0.0.7"), Verdict::allow);
}

TEST_F(HubTest, LoopbackAddressesHoldAnyNumberOfConnections) {
  // One more than an address outside the machine may hold, counted over both loopback addresses.
  constexpr std::size_t beyond_the_share = hubsim::default_connections_per_address + 1;
  std::vector<std::pair<std::string, bool>> devices;
  for (std::size_t i = 0; i < beyond_the_share; ++i) devices.emplace_back("l" + std::to_string(i), true);
  write_registry(devices);
  hub_ = make_hub();
  for (std::size_t i = 0; i < beyond_the_share; ++i) {
    const std::string id = "l" + std::to_string(i);
    // Even numbers come from the IPv4 loopback address and odd ones from the IPv6 one, so both
    // forms are exercised in one run.
    const hubsim::Client client{handle(100 + i), id, "localhost/" + id + api, i % 2 == 0 ? "127.0.0.1" : "::1"};
    EXPECT_EQ(hub_->login(client, client.user.c_str(), token(id, now + 3600).c_str(), wall(now)).verdict,
              Verdict::allow)
        << id;
  }
}

// Both connections carry the same id, and the hub has to choose the newest whenever it looks up a
// device. The subscriptions made on the old one must not be taken for the new one's.
TEST_F(HubTest, WhileANewLoginTakesOverAnIdTheNewConnectionIsTheOneReachedAndCut) {
  connect(*hub_, 1, "dev1");
  // The same id logs in again before the broker has closed the first connection.
  connect(*hub_, 2, "dev1", false);
  // The old entry stays until the broker reports its end, so for a while one id has two entries in
  // the table.
  ASSERT_EQ(hub_->connections().size(), 2u);
  // The owner reaches the new connection, which has not subscribed yet.
  const ordered_json call = owner(*hub_, R"({"op":"method","deviceId":"dev1","method":"m"})");
  // The old connection did subscribe to method calls, so a 404 with "has not subscribed" shows
  // that the hub looked at the new one.
  EXPECT_EQ(call["status"], 404) << call;
  EXPECT_NE(call["message"].get<std::string>().find("has not subscribed"), std::string::npos) << call;
  // The old connection's end leaves the new one in place.
  hub_->disconnected(handle(1), wall(now));
  // The end is matched by handle and not by id; matching by id would drop the new connection as
  // well.
  EXPECT_EQ(hub_->connections().size(), 1u);
  EXPECT_EQ(owner(*hub_, R"({"op":"c2d","deviceId":"dev1","body":"x"})")["reason"],
            "device has not subscribed to devices/dev1/messages/devicebound/#");
  // The old handle reused by a new connection of another device is a new entry.
  connect(*hub_, 1, "dev2");
  // The broker may give a freed handle to another client. The hub must then hold dev2 under it
  // with nothing of dev1 left over, as the message sent to dev2 confirms.
  EXPECT_EQ(hub_->connections().size(), 2u);
  EXPECT_EQ(owner(*hub_, R"({"op":"c2d","deviceId":"dev2","body":"x"})")["result"], "sent");
}

// The older connection of a takeover, still open and not cut, is the broker's to close: the hub
// names a cut by the device's id, which would cut the new one.
TEST_F(HubTest, WhileANewLoginTakesOverAnIdTheOldLiveConnectionIsNeverCutOrReached) {
  // The old connection's token ends at now + 10 and the new one's at now + 3600, so the first tick
  // below finds one expired and one good token under the same id.
  const hubsim::Client old = device(1, "dev1");
  ASSERT_EQ(hub_->login(old, old.user.c_str(), token("dev1", now + 10).c_str(), wall(now)).verdict, Verdict::allow);
  const hubsim::Client taking_over = device(2, "dev1");
  ASSERT_EQ(hub_->login(taking_over, taking_over.user.c_str(), token("dev1", now + 3600).c_str(), wall(now + 1)).verdict,
            Verdict::allow);
  ASSERT_EQ(hub_->connections().size(), 2u);
  // A cut names the device id, and the broker would apply it to the connection that holds the id
  // now. The old token's expiry must therefore pass without one.
  EXPECT_TRUE(hub_->tick(wall(now + 10), steady(0)).cuts.empty()) << "the old token's expiry cut the id";
  // What the old connection subscribes to does not make the new one reachable.
  EXPECT_EQ(hub_->access(old, Access::subscribe, publish("$iothub/methods/POST/#"), wall(now + 10)).verdict,
            Verdict::allow);
  // The old connection has just subscribed to method calls and was allowed to. The call still gets
  // 404, as the subscription counts for the connection it was made on.
  const ordered_json call = owner(*hub_, R"({"op":"method","deviceId":"dev1","method":"m"})");
  EXPECT_EQ(call["status"], 404) << call;
  // The id disabled: one cut, of the new connection.
  write_registry({{"dev1", false}, {"dev2", true}});
  const hubsim::Effects disabled = hub_->tick(wall(now + 11), steady(200));
  // Two entries exist for dev1, yet one cut comes out. A second one could hit a connection made
  // after the first.
  ASSERT_EQ(disabled.cuts.size(), 1u);
  EXPECT_EQ(disabled.cuts[0].device_id, "dev1");
  // Nobody has called disconnected(), so the entries may still be in the table; a connection
  // already cut is not cut again on the next look.
  EXPECT_TRUE(hub_->tick(wall(now + 12), steady(400)).cuts.empty());
}

// Uses both clocks on purpose: tokens expire by the wall clock, while the time between two looks
// at the registry runs on the steady clock.
TEST_F(HubTest, TokenExpiryAndRegistryChangesCutTheCurrentConnectionOnce) {
  const hubsim::Client first = device(1, "dev1");
  ASSERT_EQ(hub_->login(first, first.user.c_str(), token("dev1", now + 10).c_str(), wall(now)).verdict, Verdict::allow);
  connect(*hub_, 2, "dev2");
  // One second before the expiry nothing happens; at now + 10 itself the token is no longer good,
  // the same edge as at a login.
  EXPECT_TRUE(hub_->tick(wall(now + 9), steady_start).cuts.empty());
  const hubsim::Effects expired = hub_->tick(wall(now + 10), steady_start + std::chrono::milliseconds(10));
  ASSERT_EQ(expired.cuts.size(), 1u);
  EXPECT_EQ(expired.cuts[0].device_id, "dev1");
  EXPECT_EQ(expired.cuts[0].line, "token of device 'dev1' expired; disconnected");
  EXPECT_TRUE(hub_->tick(wall(now + 11), steady_start + std::chrono::milliseconds(20)).cuts.empty()) << "cut once";
  // A takeover in progress: the old connection's expiry does not cut the new one.
  const hubsim::Client again = device(3, "dev1");
  // Logs in while the cut connection is still in the table, and with a token good for an hour. The
  // next tick sees the expired entry again and must leave the id alone.
  ASSERT_EQ(hub_->login(again, again.user.c_str(), token("dev1", now + 3600).c_str(), wall(now + 11)).verdict,
            Verdict::allow);
  EXPECT_TRUE(hub_->tick(wall(now + 12), steady_start + std::chrono::milliseconds(30)).cuts.empty());
  // dev2 disabled: cut at the next look at the registry, a tenth of a second on.
  write_registry({{"dev1", true}, {"dev2", false}});
  // The last tick was at 30 ms, so by 200 ms the tenth of a second has passed and the registry is
  // read again.
  const hubsim::Effects disabled = hub_->tick(wall(now + 12), steady_start + std::chrono::milliseconds(200));
  ASSERT_EQ(disabled.cuts.size(), 1u);
  EXPECT_EQ(disabled.cuts[0].device_id, "dev2");
  // The short reason accompanies the cut, while the line is what gets logged. The device's status
  // keeps a third wording, which the LastRefusal rows check.
  EXPECT_EQ(disabled.cuts[0].reason, "not admitted");
  EXPECT_EQ(disabled.cuts[0].line, "device 'dev2' is disabled or no longer registered; disconnected");
  // Its login is refused from now on.
  const hubsim::Client dev2 = device(4, "dev2");
  // The token is signed with the right key and good for a minute, so the refusal can come from the
  // registry alone.
  EXPECT_EQ(hub_->login(dev2, dev2.user.c_str(), token("dev2", now + 60).c_str(), wall(now + 12)).verdict, Verdict::refuse);
}

// ---- Devices' requests ----

struct DeviceRequestCase : harness::Row {
  // The device sends the body to this topic after connecting with all inboxes subscribed, so an
  // empty answer_topic means that the hub gave no answer and not that the device could not receive
  // it.
  std::string topic;
  std::string body;
  std::string answer_topic;  // "" none
  std::string logged_part;   // what the log says of it
};

class DeviceRequest : public HubTest, public ::testing::WithParamInterface<DeviceRequestCase> {};

// Every row is a request that must fail, and the check at the end covers them together: whatever
// was answered, the twin is as it was.
TEST_P(DeviceRequest, IsAnsweredOnItsTopicWithTheCloudHubsStatus) {
  const DeviceRequestCase& row = GetParam();
  connect(*hub_, 1, "dev1");
  const hubsim::Outbox out = request(*hub_, 1, "dev1", row.topic, row.body);
  if (row.answer_topic.empty()) {
    // out[0] is evaluated only when the expectation fails, that is when there is a message to
    // show.
    EXPECT_TRUE(out.empty()) << out[0].topic;
  } else {
    // An ASSERT, because the lines below read the first element.
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].topic, row.answer_topic);
    EXPECT_EQ(out[0].client_id, "dev1");
  }
  if (!row.logged_part.empty()) {
    EXPECT_TRUE(was_logged(row.logged_part)) << ::testing::PrintToString(logged);
  }
  // Nothing refused reached the twin.
  EXPECT_EQ(ordered_json::parse(twin_answer(*hub_, 1, "dev1", "check"))["reported"], (ordered_json{{"$version", 1}}))
      << row.name;
}

// Ends at $rid=, so rows append their own number and the answer can be matched to it.
const std::string reported = "$iothub/twin/PATCH/properties/reported/?$rid=";

// Two sizes lead to 413: a message over 262144 bytes, and a section of the twin that would pass 32
// KB with a message well within the first limit. The deep arrays get 400, so their depth is found
// out before any size. Without a usable $rid there is no topic to answer on, and the request is
// only logged; 1/+ would add a level to the answer's topic.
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
        DeviceRequestCase{"method_answer_over_256_kb", "$iothub/methods/res/200/?$rid=1",
                          std::string(300 * 1024, 'x'), "", "over 262144) to '$iothub/methods/res/200/?$rid=1'; dropped"},
        DeviceRequestCase{"answer_nobody_waits_for", "$iothub/methods/res/200/?$rid=99", "{}", "",
                          "not waiting"}),
    harness::RowName());

// The request itself succeeds, as the 200 in the log line tells; what fails is the delivery. The
// line names the missing subscription so that the cause can be seen in the log.
TEST_F(HubTest, TwinAnswerToADeviceThatHasNotSubscribedIsDroppedAndLogged) {
  connect(*hub_, 1, "dev1", false);
  EXPECT_TRUE(request(*hub_, 1, "dev1", "$iothub/twin/GET/?$rid=1", "").empty());
  EXPECT_TRUE(was_logged("without subscribing to $iothub/twin/res/#; its answer (200) is dropped"));
}

// A patch counts as accepted once the 204 is out, so it must already be on disk by then. The
// second hub is made while the first still exists, with no stop or tick in between.
TEST_F(HubTest, ReportedPatchIsAnsweredWithItsVersionAndOutlivesTheHub) {
  connect(*hub_, 1, "dev1");
  const hubsim::Outbox out = request(*hub_, 1, "dev1", reported + "7", R"({"fw":"1.2"})");
  ASSERT_EQ(out.size(), 1u);
  // A new twin starts at version 1, and this first patch makes it 2. The version travels in the
  // topic, as a 204 has no body.
  EXPECT_EQ(out[0].topic, "$iothub/twin/res/204/?$rid=7&$version=2");
  const std::unique_ptr<hubsim::Hub> again = make_hub();
  connect(*again, 2, "dev1");
  EXPECT_EQ(ordered_json::parse(twin_answer(*again, 2, "dev1", "8"))["reported"],
            (ordered_json{{"fw", "1.2"}, {"$version", 2}}));
}

// Checks the order of work behind a patch: a twin that cannot be written must not have changed in
// memory either, for reported and desired patches alike.
TEST_F(HubTest, TwinThatCannotBeSavedIsAnswered500AndStaysAsItWas) {
  // 128 characters long, with colons in it. Saving and finding it again after a restart have to
  // arrive at the same file name.
  const std::string id = repeated("a:", 64);  // its file name is the hashed form
  connect(*hub_, 1, id);
  ASSERT_EQ(request(*hub_, 1, id, reported + "1", R"({"a":1})")[0].topic, "$iothub/twin/res/204/?$rid=1&$version=2")
      << ::testing::PrintToString(logged);
  // Raises the desired section to version 2, next to the reported one that is already there, so
  // that the expected twin below has something to lose in both halves.
  EXPECT_EQ(owner(*hub_, R"({"op":"desired","deviceId":")" + id + R"(","patch":{"d":1}})")["status"], 200);
  // The twins' folder gone: no save can succeed.
  fs::rename(state_ / "twins", state_ / "twins.away");
  // The patch is well formed; it is the save that fails, and the device is told with a 500 instead
  // of a 204.
  EXPECT_EQ(request(*hub_, 1, id, reported + "2", R"({"a":2})")[0].topic, "$iothub/twin/res/500/?$rid=2");
  const ordered_json refused = owner(*hub_, R"({"op":"desired","deviceId":")" + id + R"(","patch":{"d":2}})");
  EXPECT_EQ(refused["status"], 500);
  EXPECT_NE(refused["message"].get<std::string>().find("cannot save the twin"), std::string::npos) << refused;
  EXPECT_TRUE(was_logged("cannot save the twin of device"));
  // The values and versions from before the folder went away. A failed patch that had raised a
  // version would show up here as a 3.
  const ordered_json expected = {{"desired", {{"d", 1}, {"$version", 2}}}, {"reported", {{"a", 1}, {"$version", 2}}}};
  EXPECT_EQ(ordered_json::parse(twin_answer(*hub_, 1, id, "3")), expected);
  // On disk too: the last good twin, found again under its name.
  fs::rename(state_ / "twins.away", state_ / "twins");
  // Reads the twin from the folder moved back, so it sees what was really written and not what the
  // first hub holds in memory.
  const std::unique_ptr<hubsim::Hub> again = make_hub();
  connect(*again, 2, id);
  EXPECT_EQ(ordered_json::parse(twin_answer(*again, 2, id, "4")), expected);
}

// A damaged twin file may still be of use to its owner. The hub must not take it for an empty
// twin, since the next patch would then overwrite it.
TEST_F(HubTest, TwinFileThatCannotBeReadIsNeitherAnsweredNorReplaced) {
  fs::create_directories(state_ / "twins");
  // Written after the fixture's hub was made, so the file has to be read when the twin is first
  // needed and not at the start. The text breaks off in the middle of a value.
  std::ofstream(state_ / "twins/dev1.json") << R"({"reported":{"a":)";
  connect(*hub_, 1, "dev1");
  EXPECT_EQ(request(*hub_, 1, "dev1", "$iothub/twin/GET/?$rid=1", "")[0].topic, "$iothub/twin/res/500/?$rid=1");
  EXPECT_EQ(request(*hub_, 1, "dev1", reported + "2", R"({"b":1})")[0].topic, "$iothub/twin/res/500/?$rid=2");
  // Compared as raw text: after a read and a patch, both answered with 500, not a byte has
  // changed.
  EXPECT_EQ(read_whole(state_ / "twins/dev1.json"), R"({"reported":{"a":)");
  EXPECT_TRUE(was_logged("is not a twin"));
}

// The patch is stored in both cases; the difference lies in whether a message goes to the device
// and in what delivered says.
TEST_F(HubTest, DesiredPatchReachesTheDeviceOnlyWhenItHasSubscribed) {
  connect(*hub_, 1, "dev1");
  const hubsim::Outbox out = owner_sends(*hub_, R"({"op":"desired","deviceId":"dev1","patch":{"mode":"eco"}})");
  // First the message for the device and then the answer to the owner. The owner can thus rely on
  // delivered being true when reading it.
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].client_id, "dev1");
  EXPECT_EQ(out[0].topic, "$iothub/twin/PATCH/properties/desired/?$version=2");
  // The device gets the patch with the new $version added, the same number as in the topic and in
  // the owner's answer.
  EXPECT_EQ(ordered_json::parse(out[0].payload), (ordered_json{{"mode", "eco"}, {"$version", 2}}));
  EXPECT_EQ(ordered_json::parse(out[1].payload), (ordered_json{{"status", 200}, {"version", 2}, {"delivered", true}}));
  const hubsim::Outbox away = owner_sends(*hub_, R"({"op":"desired","deviceId":"dev2","patch":{"mode":"eco"}})");
  // dev2 is registered but not connected, so the owner's answer is the sole message.
  ASSERT_EQ(away.size(), 1u);
  EXPECT_EQ(ordered_json::parse(away[0].payload)["delivered"], false);
}

// ---- The owner's requests ----

// The call the device got, and its request id.
std::string call_rid(const hubsim::Outbox& sent) {
  // Expects the outbox of a call of method m on dev1 and nothing else. On a wrong count it records
  // the failure and returns an empty id, because reading the first element would not be valid.
  EXPECT_EQ(sent.size(), 1u);
  if (sent.size() != 1) return "";
  EXPECT_EQ(sent[0].client_id, "dev1");
  EXPECT_TRUE(sent[0].topic.starts_with("$iothub/methods/POST/m/?$rid=")) << sent[0].topic;
  // Takes what follows $rid= up to the end of the topic, 5 being the length of that text. This
  // needs the request id to stay the last parameter.
  return sent[0].topic.substr(sent[0].topic.find("$rid=") + 5);
}


struct OwnerCase : harness::Row {
  // JSON as the owner would send it, written out as text so that malformed requests can be rows
  // too.
  std::string request;
  int status;
  std::string message_part = {};
};

class OwnerRequest : public HubTest, public ::testing::WithParamInterface<OwnerCase> {};

// One request per row against a hub where dev1 is connected with its inboxes and dev2 is
// registered but away.
TEST_P(OwnerRequest, IsAnsweredWithTheServicesStatus) {
  const OwnerCase& row = GetParam();
  connect(*hub_, 1, "dev1");
  const ordered_json answer = owner(*hub_, row.request);
  // owner() gives a null when no reply came at once. Stopping here tells a missing answer from one
  // with the wrong status.
  ASSERT_TRUE(answer.is_object()) << "no answer";
  EXPECT_EQ(answer["status"], row.status) << answer;
  if (!row.message_part.empty()) {
    EXPECT_NE(answer.value("message", "").find(row.message_part), std::string::npos) << answer;
  }
}

// The sizes sit right at the limits: 65536 bytes of body pass and 65537 do not, and 131071 letters
// with their two quotes make a payload one byte over 128 KB. The long property exceeds what an
// MQTT topic can hold: 65530 bytes of value plus the prefix devices/dev1/messages/devicebound/ is
// more than 65535.
INSTANTIATE_TEST_SUITE_P(
    Hub, OwnerRequest,
    ::testing::Values(
        OwnerCase{"timeout_as_text", R"({"op":"method","deviceId":"dev1","method":"m","timeout":"30"})", 400,
                  "whole number"},
        OwnerCase{"timeout_fractional", R"({"op":"method","deviceId":"dev1","method":"m","timeout":1.5})", 400,
                  "whole number"},
        OwnerCase{"timeout_out_of_range", R"({"op":"method","deviceId":"dev1","method":"m","timeout":301})", 400,
                  "1 to 300"},
        OwnerCase{"method_name_over_256_bytes",
                  R"({"op":"method","deviceId":"dev1","method":")" + std::string(257, 'm') + "\"}", 400,
                  "not a method name"},
        OwnerCase{"method_name_with_a_slash", R"({"op":"method","deviceId":"dev1","method":"a/b"})", 400,
                  "not a method name"},
        OwnerCase{"method_name_with_nul", R"({"op":"method","deviceId":"dev1","method":"a\u0000b"})", 400,
                  "not a method name"},
        OwnerCase{"method_name_with_escape", R"({"op":"method","deviceId":"dev1","method":"a\u001bb"})", 400,
                  "not a method name"},
        OwnerCase{"method_of_a_device_away", R"({"op":"method","deviceId":"dev2","method":"m"})", 404,
                  "device 'dev2' is not connected"},
        OwnerCase{"properties_too_long_for_a_topic",
                  R"({"op":"c2d","deviceId":"dev1","body":"","properties":[["k",")" + std::string(65530, 'a') + R"("]]})",
                  413, "too long for a topic"},
        OwnerCase{"message_over_64_kb", R"({"op":"c2d","deviceId":"dev1","body":")" + std::string(65537, 'a') + "\"}",
                  413, "over 64 KB"},
        OwnerCase{"message_of_exactly_64_kb",
                  R"({"op":"c2d","deviceId":"dev1","body":")" + std::string(65536, 'a') + "\"}", 200},
        OwnerCase{"method_payload_over_128_kb",
                  R"({"op":"method","deviceId":"dev1","method":"m","payload":")" + std::string(128 * 1024 - 1, 'x') +
                      "\"}",
                  413, "over 128 KB"},
        OwnerCase{"deep_payload", R"({"op":"method","deviceId":"dev1","method":"m","payload":)" + nested_arrays(50) + "}",
                  400, "nested deeper"},
        OwnerCase{"properties_as_an_object", R"({"op":"c2d","deviceId":"dev1","body":"b","properties":{"a":"b"}})", 400,
                  "malformed properties"},
        OwnerCase{"property_not_a_pair", R"({"op":"c2d","deviceId":"dev1","body":"b","properties":[["a"]]})", 400,
                  "malformed properties"},
        OwnerCase{"body_not_text", R"({"op":"c2d","deviceId":"dev1","body":5})", 400, "no message body"},
        OwnerCase{"patch_missing", R"({"op":"desired","deviceId":"dev1"})", 400, "no patch"},
        OwnerCase{"patch_not_an_object", R"({"op":"desired","deviceId":"dev1","patch":[1]})", 400, "not a JSON object"},
        OwnerCase{"patch_with_a_name_refused_in_an_array",
                  R"({"op":"desired","deviceId":"dev1","patch":{"a":[{"$b":1}]}})", 400, "not allowed"},
        OwnerCase{"not_json", "{", 400, "malformed request"},
        OwnerCase{"device_id_not_text", R"({"op":"twin","deviceId":1})", 400, "malformed request"},
        OwnerCase{"device_id_outside_the_rule", R"({"op":"twin","deviceId":"a b"})", 400, "not a valid device id"},
        OwnerCase{"unregistered", R"({"op":"twin","deviceId":"ghost"})", 404, "not registered"},
        OwnerCase{"unknown_op", R"({"op":"reboot","deviceId":"dev1"})", 400, "unknown request"},
        OwnerCase{"device_id_missing", R"({"op":"twin"})", 400, "malformed request"},
        OwnerCase{"status", R"({"op":"status"})", 200},
        OwnerCase{"status_names_no_device", R"({"op":"status","deviceId":"ghost"})", 200},
        OwnerCase{"op_not_text", R"({"op":1})", 400, "malformed request"},
        OwnerCase{"over_the_size", R"({"op":"c2d","deviceId":"dev1","body":")" + std::string(1100000, 'x') + "\"}", 413},
        OwnerCase{"twin", R"({"op":"twin","deviceId":"dev1"})", 200},
        OwnerCase{"enabled_missing", R"({"op":"enabled","deviceId":"dev1"})", 400, "no enabled"},
        OwnerCase{"enabled_as_text", R"({"op":"enabled","deviceId":"dev1","enabled":"false"})", 400, "no enabled"},
        OwnerCase{"enabled_of_a_device_not_registered", R"({"op":"enabled","deviceId":"ghost","enabled":false})", 404,
                  "not registered"}),
    harness::RowName());

// Every answer to a request with an id carries it, whatever its op or fate; an id of another form is
// refused, and so not echoed.
struct RequestIdCase : harness::Row {
  std::string request;
  int status;
  // An empty optional means that the id was refused and the answer must not contain one; the
  // status is then 400.
  std::optional<std::string> echoed;
};

class OwnerRequestId : public HubTest, public ::testing::WithParamInterface<RequestIdCase> {};

// The id lets the owner match answers to requests, so failed requests must return it as well as
// successful ones.
TEST_P(OwnerRequestId, IsEchoedInItsAnswer) {
  const RequestIdCase& row = GetParam();
  connect(*hub_, 1, "dev1");
  const ordered_json answer = owner(*hub_, row.request);
  ASSERT_TRUE(answer.is_object()) << "no answer";
  EXPECT_EQ(answer["status"], row.status) << answer;
  if (row.echoed) {
    // With value() a missing requestId becomes an empty text and fails as a plain mismatch,
    // without an exception.
    EXPECT_EQ(answer.value("requestId", ""), *row.echoed) << answer;
  } else {
    // An id the hub would not accept is not repeated, not even in the answer that complains about
    // it.
    EXPECT_FALSE(answer.contains("requestId")) << answer;
    EXPECT_EQ(answer["message"], "malformed request id") << answer;
  }
}

// The length is tried at 64 and 65. The op is missing in one row, the device unknown in another
// and its id malformed in a third, so the request id has to be read before those are looked at. A
// delivered method call is not among the rows, as its answer comes later.
INSTANTIATE_TEST_SUITE_P(
    Hub, OwnerRequestId,
    ::testing::Values(
        RequestIdCase{"status", R"({"op":"status","requestId":"page-1"})", 200, "page-1"},
        RequestIdCase{"twin", R"({"op":"twin","deviceId":"dev1","requestId":"A.b_9-"})", 200, "A.b_9-"},
        RequestIdCase{"c2d", R"({"op":"c2d","deviceId":"dev1","body":"x","requestId":"7"})", 200, "7"},
        RequestIdCase{"refused_by_its_op", R"({"op":"desired","deviceId":"dev1","requestId":"r"})", 400, "r"},
        RequestIdCase{"unregistered", R"({"op":"twin","deviceId":"ghost","requestId":"r2"})", 404, "r2"},
        RequestIdCase{"no_op", R"({"requestId":"r5"})", 400, "r5"},
        RequestIdCase{"bad_device_id", R"({"op":"twin","deviceId":"a b","requestId":"r3"})", 400, "r3"},
        RequestIdCase{"method_refused_at_once", R"({"op":"method","deviceId":"dev2","method":"m","requestId":"r4"})",
                      404, "r4"},
        RequestIdCase{"longest", R"({"op":"status","requestId":")" + std::string(64, 'x') + "\"}", 200,
                      std::string(64, 'x')},
        RequestIdCase{"too_long", R"({"op":"status","requestId":")" + std::string(65, 'x') + "\"}", 400, std::nullopt},
        RequestIdCase{"empty", R"({"op":"status","requestId":""})", 400, std::nullopt},
        RequestIdCase{"a_number", R"({"op":"status","requestId":5})", 400, std::nullopt},
        RequestIdCase{"with_a_blank", R"({"op":"status","requestId":"a b"})", 400, std::nullopt},
        RequestIdCase{"with_a_quote", R"({"op":"status","requestId":"a\"b"})", 400, std::nullopt}),
    harness::RowName());

// Two calls of the same method wait at once and end in different ways, one by an answer and one by
// its time-out. Both have to find their way back to the request that started them.
TEST_F(HubTest, MethodAnswersComeLaterWithTheirCallsRequestIds) {
  connect(*hub_, 1, "dev1");
  // The time-outs of 5 and 9 seconds are far enough apart for the tick below to end this call
  // alone.
  const std::string first =
      call_rid(owner_sends(*hub_, R"({"op":"method","deviceId":"dev1","method":"m","timeout":5,"requestId":"one"})"));
  const std::string second =
      call_rid(owner_sends(*hub_, R"({"op":"method","deviceId":"dev1","method":"m","timeout":9,"requestId":"two"})"));
  // Answered in the other order, each reaches its own request.
  const hubsim::Outbox answer = request(*hub_, 1, "dev1", "$iothub/methods/res/201/?$rid=" + second, "2");
  ASSERT_EQ(answer.size(), 1u);
  // The device's status 201 is handed on as it is, and its body is read as JSON, so the payload is
  // the number 2 and not a text.
  EXPECT_EQ(ordered_json::parse(answer[0].payload), (ordered_json{{"status", 201}, {"payload", 2}, {"requestId", "two"}}));
  // The clock is 5 seconds on, the end of the first call. The second was answered and no longer
  // waits, so one message comes out.
  const hubsim::Outbox timed_out = hub_->tick(wall(now), steady_start + std::chrono::seconds(5)).messages;
  ASSERT_EQ(timed_out.size(), 1u);
  EXPECT_EQ(ordered_json::parse(timed_out[0].payload)["requestId"], "one");
  EXPECT_EQ(ordered_json::parse(timed_out[0].payload)["status"], 504);
  EXPECT_FALSE(first.empty());
}

// The hub writes to a file that it otherwise reads, so the test looks at all sides of it: the
// answer, the log, the file and its permissions, the connection and the next login.
TEST_F(HubTest, OwnerDisablesAndEnablesADeviceInTheRegistryAndTheHubCutsItAtOnce) {
  connect(*hub_, 1, "dev1");
  connect(*hub_, 2, "dev2");
  EXPECT_EQ(owner(*hub_, R"({"op":"enabled","deviceId":"dev1","enabled":false})"),
            (ordered_json{{"status", 200}, {"enabled", false}}));
  EXPECT_TRUE(was_logged("the owner disabled device 'dev1'"));
  // The registry file says so, every other entry (and every key) kept; it is for the owner alone.
  const ordered_json registry = ordered_json::parse(read_whole(state_ / "registry.json"));
  EXPECT_EQ(registry["devices"]["dev1"], (ordered_json{{"key", key}, {"enabled", false}}));
  EXPECT_EQ(registry["devices"]["dev2"], (ordered_json{{"key", key}, {"enabled", true}}));
  // The four devices of SetUp. Rewriting the file must not lose the ones that the request did not
  // name.
  EXPECT_EQ(registry["devices"].size(), 4u);
  // Masking with perms::all leaves the nine permission bits, which must be read and write for the
  // owner and nothing for others, since the file holds keys.
  EXPECT_EQ(fs::status(state_ / "registry.json").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  // Cut at the next tick, without waiting for the registry's next look, and kept out.
  const hubsim::Effects cut = hub_->tick(wall(now), steady_start + std::chrono::milliseconds(1));
  ASSERT_EQ(cut.cuts.size(), 1u);
  EXPECT_EQ(cut.cuts[0].device_id, "dev1");
  const hubsim::Client again = device(3, "dev1");
  // Its old connection has been cut but not reported as closed, and the token is good. The refusal
  // rests on the registry entry.
  EXPECT_EQ(hub_->login(again, again.user.c_str(), token("dev1", now + 60).c_str(), wall(now)).verdict,
            Verdict::refuse);
  EXPECT_EQ(status_of_devices(*hub_)["dev1"]["enabled"], false);
  EXPECT_EQ(owner(*hub_, R"({"op":"enabled","deviceId":"dev1","enabled":true})")["enabled"], true);
  // The same client and the same kind of token as before; enabling the device is all that has
  // changed.
  EXPECT_EQ(hub_->login(again, again.user.c_str(), token("dev1", now + 60).c_str(), wall(now)).verdict,
            Verdict::allow);
}

// The owner's "remove": the entry goes from the registry (every other kept), the connection is cut
// at the next tick, what the device still asks meanwhile is dropped, and its twin and waiting
// message go from memory and disk, so that the id registered again is a new device.
TEST_F(HubTest, OwnerRemovesADeviceWithItsTwinAndWaitingMessages) {
  // Without subscriptions, so that the message below is queued to a file while the device is
  // connected. This gives the removal something to delete in every place.
  connect(*hub_, 1, "dev1", false);
  // The answer is dropped for want of a subscription, but the patch is applied and creates the
  // twin's file.
  request(*hub_, 1, "dev1", "$iothub/twin/PATCH/properties/reported/?$rid=1", R"({"seat":7})");
  EXPECT_EQ(owner(*hub_, R"({"op":"c2d","deviceId":"dev1","body":"bye","properties":[]})")["result"], "queued");
  // Asserted first, as the checks after the removal that the files are gone would otherwise prove
  // nothing.
  ASSERT_TRUE(fs::exists(state_ / "twins/dev1.json"));
  ASSERT_TRUE(fs::exists(state_ / "c2d/dev1.json"));

  // The answer lists what there was to remove, so the owner can tell a device with a past from an
  // unused id.
  EXPECT_EQ(owner(*hub_, R"({"op":"remove","deviceId":"dev1"})"),
            (ordered_json{{"status", 200}, {"connected", true}, {"twin", true}, {"record", true}, {"waitingMessages", 1}}));
  EXPECT_TRUE(was_logged("the owner removed device 'dev1' (connected: cut, its twin, 1 waiting messages)"));
  const ordered_json registry = ordered_json::parse(read_whole(state_ / "registry.json"));
  EXPECT_FALSE(registry["devices"].contains("dev1"));
  EXPECT_EQ(registry["devices"].size(), 3u);
  EXPECT_FALSE(fs::exists(state_ / "twins/dev1.json"));
  EXPECT_FALSE(fs::exists(state_ / "c2d/dev1.json"));
  // Before its cut, a reported patch is dropped: nothing of it is kept again.
  EXPECT_TRUE(request(*hub_, 1, "dev1", "$iothub/twin/PATCH/properties/reported/?$rid=2", R"({"seat":8})").empty());
  EXPECT_FALSE(fs::exists(state_ / "twins/dev1.json"));
  const hubsim::Effects cut = hub_->tick(wall(now), steady_start + std::chrono::milliseconds(1));
  ASSERT_EQ(cut.cuts.size(), 1u);
  EXPECT_EQ(cut.cuts[0].device_id, "dev1");
  // The id is no longer registered, so removing it twice is an error and not a silent success.
  EXPECT_EQ(owner(*hub_, R"({"op":"remove","deviceId":"dev1"})")["status"], 404);

  // Registers the same id again, to show that nothing of the old device is left for the new one.
  write_registry({{"dev1", true}, {"dev2", true}, {repeated("a:", 64), true}, {"off", false}});
  EXPECT_EQ(owner(*hub_, R"({"op":"twin","deviceId":"dev1"})")["twin"]["properties"],
            ordered_json::parse(R"({"desired":{"$version":1},"reported":{"$version":1}})"));
  // One message waits, the one just sent. A count of 2 would mean that the message from before the
  // removal was still held.
  EXPECT_EQ(owner(*hub_, R"({"op":"c2d","deviceId":"dev1","body":"hi","properties":[]})")["waiting"], 1);
}

// A directory in the place of the lock file cannot be opened as a file, which makes the change
// fail whatever rights the test runs with.
TEST_F(HubTest, RegistryThatCannotBeChangedIsAnswered500AndStaysAsItWas) {
  const std::string before = read_whole(state_ / "registry.json");
  fs::create_directory(state_ / "registry.lock");  // where the scripts' lock file would be
  const ordered_json answer = owner(*hub_, R"({"op":"enabled","deviceId":"dev1","enabled":false})");
  EXPECT_EQ(answer["status"], 500) << answer;
  // The answer names the file in the way, so the owner can do something about it.
  EXPECT_NE(answer["message"].get<std::string>().find("registry.lock"), std::string::npos) << answer;
  // Compared as text and not as JSON, so even a rewrite with the same content in another form
  // would be noticed.
  EXPECT_EQ(read_whole(state_ / "registry.json"), before);
  EXPECT_TRUE(was_logged("device 'dev1' could not be disabled"));
}

// What the service side refuses before it sends anything (the scripts and the view alike), and
// what it sends otherwise.
struct ServiceCase : harness::Row {
  // Built by the request functions while the table of rows is set up. The test itself has nothing
  // left to do but compare, and needs no hub.
  hubsim::ServiceRequest made;
  std::string error;     // refused with this message; empty: sent
  ordered_json request = {};  // what is sent
  // How long the sender waits for the answer in seconds; rows that do not say otherwise expect 10.
  int wait_s = 10;
};

class ServiceRequests : public ::testing::TestWithParam<ServiceCase> {};

// The request and the waiting time are compared only where there is no error, since a refused
// request is not sent.
TEST_P(ServiceRequests, AreCheckedBeforeTheyAreSent) {
  const ServiceCase& row = GetParam();
  EXPECT_EQ(row.made.error, row.error);
  if (row.error.empty()) {
    EXPECT_EQ(row.made.request, row.request);
    EXPECT_EQ(row.made.wait_s, row.wait_s);
  }
}

// The waiting time of the method row is its time-out and 10 seconds more, 7 + 10 = 17, so the
// hub's own 504 can still arrive. The payload may nest 32 levels and a patch 10, which 40 and 12
// exceed. A null in a patch stays in the request, and properties are sent as pairs in an array.
INSTANTIATE_TEST_SUITE_P(
    Hub, ServiceRequests,
    ::testing::Values(
        ServiceCase{"method", hubsim::method_request("d", "m", R"({"a":1})", "7"), "",
                    {{"op", "method"}, {"deviceId", "d"}, {"method", "m"}, {"payload", {{"a", 1}}}, {"timeout", 7}},
                    17},
        ServiceCase{"method_payload_not_json", hubsim::method_request("d", "m", "{", "30"),
                    "the payload is not JSON: {"},
        ServiceCase{"method_payload_too_deep", hubsim::method_request("d", "m", nested_arrays(40), "30"),
                    "the payload is not JSON the hub takes (nested deeper than 32 levels): " +
                        nested_arrays(40)},
        ServiceCase{"method_payload_over_128_kb",
                    hubsim::method_request("d", "m", "\"" + std::string(128 * 1024, 'x') + "\"", "30"),
                    "413: the payload is over 128 KB"},
        ServiceCase{"method_timeout_0", hubsim::method_request("d", "m", "null", "0"),
                    "the timeout must be 1 to 300 seconds, not '0'"},
        ServiceCase{"method_timeout_301", hubsim::method_request("d", "m", "null", "301"),
                    "the timeout must be 1 to 300 seconds, not '301'"},
        ServiceCase{"method_timeout_not_a_number", hubsim::method_request("d", "m", "null", "5s"),
                    "the timeout must be 1 to 300 seconds, not '5s'"},
        ServiceCase{"desired", hubsim::desired_request("d", R"({"mode":null})"), "",
                    {{"op", "desired"}, {"deviceId", "d"}, {"patch", {{"mode", nullptr}}}}},
        ServiceCase{"desired_not_an_object", hubsim::desired_request("d", "[1]"), "the patch is not a JSON object: [1]"},
        ServiceCase{"desired_not_json", hubsim::desired_request("d", "{"), "the patch is not a JSON object: {"},
        ServiceCase{"desired_too_deep", hubsim::desired_request("d", R"({"a":)" + nested_arrays(12) + "}"),
                    "400: the patch is nested deeper than 10 levels"},
        ServiceCase{"c2d_with_properties", hubsim::c2d_request("d", "b", {{"k", "v=w"}}), "",
                    {{"op", "c2d"}, {"deviceId", "d"}, {"body", "b"}, {"properties", ordered_json::array({ordered_json::array({"k", "v=w"})})}}},
        ServiceCase{"enabled", hubsim::enabled_request("d", false), "",
                    {{"op", "enabled"}, {"deviceId", "d"}, {"enabled", false}}},
        ServiceCase{"status", hubsim::status_request(), "", {{"op", "status"}}}),
    harness::RowName());

struct PropertyCase : harness::Row {
  // What a user types as one argument, to be split into a name and a value.
  std::string text;
  std::string error;
  std::pair<std::string, std::string> property = {};
};

class ServiceProperty : public ::testing::TestWithParam<PropertyCase> {};

// The error is the return value, and the pair is filled through the reference. The pair is
// compared only when the error is empty.
TEST_P(ServiceProperty, IsNameEqualsValue) {
  const PropertyCase& row = GetParam();
  std::pair<std::string, std::string> property;
  EXPECT_EQ(hubsim::read_property(row.text, property), row.error);
  if (row.error.empty()) {
    EXPECT_EQ(property, row.property);
  }
}

// The first equals sign divides: k=a=b gives the value a=b. A value may be empty but a name may
// not, so =v is refused while k= is taken.
INSTANTIATE_TEST_SUITE_P(Hub, ServiceProperty,
                         ::testing::Values(PropertyCase{"plain", "k=v", "", {"k", "v"}},
                                           PropertyCase{"empty_value", "k=", "", {"k", ""}},
                                           PropertyCase{"equals_in_the_value", "k=a=b", "", {"k", "a=b"}},
                                           PropertyCase{"no_name", "=v", "'=v' is not NAME=VALUE"},
                                           PropertyCase{"no_equals", "kv", "'kv' is not NAME=VALUE"}),
                         harness::RowName());

// ---- Direct methods ----

TEST_F(HubTest, MethodAnswerIsPassedOnOnlyWithinItsLimits) {
  // Device answers are passed to the owner as payload, so their size, depth and status have to be
  // checked before they become part of the hub's own JSON.
  connect(*hub_, 1, "dev1");
  struct Answer {
    std::string status;
    std::string body;
    ordered_json reply;
  };
  // One answer for the several ways of being malformed; the owner is not left to wait for the
  // time-out.
  const ordered_json malformed = {{"status", 400}, {"message", "the device's answer is malformed"}};
  // Text that is not JSON is passed on as a string, and an empty body becomes null. The size limit
  // is 131072 bytes with the quotes: 131070 letters just fit and 131072 do not. A status that is
  // no number makes the answer malformed even with a good body.
  const std::vector<Answer> answers = {
      {"200", R"({"ok":true})", {{"status", 200}, {"payload", {{"ok", true}}}}},
      {"404", "plain text", {{"status", 404}, {"payload", "plain text"}}},
      {"200", "", {{"status", 200}, {"payload", nullptr}}},
      {"200", nested_arrays(100000), malformed},
      {"200", "\"" + std::string(128 * 1024, 'x') + "\"", malformed},
      {"200", "\"" + std::string(128 * 1024 - 2, 'x') + "\"",
       {{"status", 200}, {"payload", std::string(128 * 1024 - 2, 'x')}}},
      {"ok", "{}", malformed},
  };
  for (const Answer& answer : answers) {
    // A new call for each answer, because a call is over once it has been answered, malformed or
    // not.
    const std::string rid = call_rid(owner_sends(*hub_, R"({"op":"method","deviceId":"dev1","method":"m","timeout":5})"));
    const hubsim::Outbox reply = request(*hub_, 1, "dev1", "$iothub/methods/res/" + answer.status + "/?$rid=" + rid, answer.body);
    ASSERT_EQ(reply.size(), 1u);
    EXPECT_EQ(reply[0].client_id, owner_client.id);
    // Shows just the first 40 characters on failure, as some bodies are hundreds of kilobytes
    // long.
    EXPECT_EQ(ordered_json::parse(reply[0].payload), answer.reply) << answer.body.substr(0, 40);
  }
}

// A call's time-out is 1 to 300 s, ending at exactly its time; its payload at most 128 KB as JSON,
// its name at most 256 bytes.
TEST_F(HubTest, MethodCallTakesTimeOutsFromOneTo300SecondsAndAPayloadAndNameUpToTheirLimits) {
  // The subscribed device is needed for the accepted calls: without it they would end in a 404 and
  // no time-out would start.
  connect(*hub_, 1, "dev1");
  // The neighbours of the two accepted limits; nothing must go to the device for them, so owner()
  // finds an answer at once.
  for (const char* refused : {"0", "301"}) {
    const ordered_json answer =
        owner(*hub_, std::string(R"({"op":"method","deviceId":"dev1","method":"m","timeout":)") + refused + "}");
    EXPECT_EQ(answer["status"], 400) << refused << ": " << answer;
  }
  for (const int seconds : {1, 300}) {
    const std::string rid = call_rid(owner_sends(
        *hub_, R"({"op":"method","deviceId":"dev1","method":"m","timeout":)" + std::to_string(seconds) + "}"));
    ASSERT_FALSE(rid.empty()) << seconds;
    const Steady end = steady_start + std::chrono::seconds(seconds);
    // One millisecond before the end the call still waits, and at the end itself it is over. The
    // loop sends each call at steady_start, so the times of the two rounds do not add up.
    EXPECT_TRUE(hub_->tick(wall(now), end - std::chrono::milliseconds(1)).messages.empty()) << seconds;
    EXPECT_EQ(hub_->tick(wall(now), end).messages.size(), 1u) << seconds;
  }
  // 131070 letters and two quotes, exactly 128 KB as JSON. One letter more is a row of the
  // OwnerRequest table and gets 413.
  const std::string longest = "\"" + std::string(128 * 1024 - 2, 'x') + "\"";
  const hubsim::Outbox sent =
      owner_sends(*hub_, R"({"op":"method","deviceId":"dev1","method":"m","payload":)" + longest + "}");
  ASSERT_EQ(sent.size(), 1u);
  // The device receives the JSON text of the payload, quotes included, so the limit applies to
  // what is really sent.
  EXPECT_EQ(sent[0].payload, longest);
  // The longest name a method may have.
  const std::string name(256, 'm');
  const hubsim::Outbox named = owner_sends(*hub_, R"({"op":"method","deviceId":"dev1","method":")" + name + "\"}");
  ASSERT_EQ(named.size(), 1u);
  // call_rid() expects the method m, so the topic is checked here directly.
  EXPECT_TRUE(named[0].topic.starts_with("$iothub/methods/POST/" + name + "/?$rid=")) << named[0].topic;
}

// Follows one call through its whole life: waiting, an answer from the wrong device, the time-out
// and an answer that comes too late.
TEST_F(HubTest, MethodCallTimesOutAt504AndALateAnswerIsDropped) {
  connect(*hub_, 1, "dev1");
  connect(*hub_, 2, "dev2");
  const std::string rid = call_rid(owner_sends(*hub_, R"({"op":"method","deviceId":"dev1","method":"m","timeout":3})"));
  EXPECT_TRUE(hub_->tick(wall(now), steady_start + std::chrono::milliseconds(2999)).messages.empty());
  // Another device cannot answer it.
  EXPECT_TRUE(request(*hub_, 2, "dev2", "$iothub/methods/res/200/?$rid=" + rid, "{}").empty());
  EXPECT_TRUE(was_logged("device 'dev2' answered a method call that is not waiting"));
  const hubsim::Outbox timed_out = hub_->tick(wall(now), steady_start + std::chrono::seconds(3)).messages;
  ASSERT_EQ(timed_out.size(), 1u);
  EXPECT_EQ(timed_out[0].client_id, owner_client.id);
  // No requestId appears in the answer, as the request did not have one.
  EXPECT_EQ(ordered_json::parse(timed_out[0].payload),
            (ordered_json{{"status", 504}, {"message", "the device did not answer in time"}}));
  EXPECT_TRUE(was_logged("device 'dev1' did not answer method 'm' in time; 504"));
  // The owner already has its 504, and a second answer to the same request must not follow.
  EXPECT_TRUE(request(*hub_, 1, "dev1", "$iothub/methods/res/200/?$rid=" + rid, "{}").empty());
  EXPECT_TRUE(hub_->tick(wall(now), steady_start + std::chrono::seconds(60)).messages.empty()) << "answered once";
}

// ---- Cloud-to-device messages ----

TEST_F(HubTest, CloudToDeviceMessagesAreBoundedSentOrKeptAndOutliveTheHub) {
  // The limit of 3 makes the bound reachable in a few steps. The fixture's own hub keeps its 50
  // and takes no part.
  const std::unique_ptr<hubsim::Hub> hub = make_hub(3);
  // The value holds a blank, so the topic further down shows whether properties are
  // percent-encoded.
  const std::string send = R"({"op":"c2d","deviceId":"dev1","body":"hello","properties":[["k","v w"]]})";
  // Away: kept on disk.
  const ordered_json kept = owner(*hub, send);
  EXPECT_EQ(kept["result"], "queued") << kept;
  EXPECT_EQ(kept["reason"], "device is not connected");
  EXPECT_TRUE(fs::exists(state_ / "c2d/dev1.json"));
  // Connected and subscribed: sent at once, and counted for their hour of life.
  const std::unique_ptr<hubsim::Hub> after_restart = make_hub(3);
  // connect() returns what the subscriptions released, which is how the message kept by the
  // earlier hub arrives here.
  const hubsim::Outbox waiting = connect(*after_restart, 1, "dev1");
  ASSERT_EQ(waiting.size(), 1u) << "the kept message did not outlive the hub";
  EXPECT_EQ(waiting[0].payload, "hello");
  EXPECT_EQ(waiting[0].qos, 1);
  // The message's own property comes first and then the system ones, whose leading $ is written as
  // %24. The message id is made by the hub, so the text is checked up to it and from the part
  // after it.
  EXPECT_TRUE(waiting[0].topic.starts_with("devices/dev1/messages/devicebound/k=v%20w&%24.mid=")) << waiting[0].topic;
  EXPECT_TRUE(waiting[0].topic.ends_with("&%24.to=%2Fdevices%2Fdev1%2Fmessages%2FdeviceBound")) << waiting[0].topic;
  // The file goes once its last message is sent; if it stayed, another restart would deliver the
  // message again.
  EXPECT_FALSE(fs::exists(state_ / "c2d/dev1.json"));
  // Sent messages count as well as waiting ones: the one kept over the restart, this and the next
  // make three, and the fourth is refused with 403.
  EXPECT_EQ(owner(*after_restart, send)["result"], "sent");
  EXPECT_EQ(owner(*after_restart, send)["result"], "sent");
  const ordered_json over = owner(*after_restart, send);
  EXPECT_EQ(over["status"], 403) << over;
  EXPECT_NE(over["message"].get<std::string>().find("3 cloud-to-device messages sent or waiting"), std::string::npos);
  // Another device's count is its own.
  EXPECT_EQ(owner(*after_restart, R"({"op":"c2d","deviceId":"dev2","body":"x"})")["result"], "queued");
}

// The order within one outbox matters, since the broker sends the messages in it one after the
// other and the answer sent must be true when it is read.
TEST_F(HubTest, CloudToDeviceMessageSentIsHandedToTheDeviceBeforeTheAnswer) {
  connect(*hub_, 1, "dev1");
  const hubsim::Outbox out = owner_sends(*hub_, R"({"op":"c2d","deviceId":"dev1","body":"now"})");
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].client_id, "dev1");
  EXPECT_EQ(out[0].payload, "now");
  const ordered_json answer = ordered_json::parse(out[1].payload);
  EXPECT_EQ(answer["result"], "sent");
  // The id told to the owner is the one the device finds in its topic, so both sides can speak of
  // the same message.
  EXPECT_NE(out[0].topic.find("%24.mid=" + answer["messageId"].get<std::string>()), std::string::npos);
}

// With a file of that name in the way, the folder for waiting messages cannot be created. dev1 is
// not connected, so the message would have to be kept, and the owner must learn that it was not.
TEST_F(HubTest, CloudToDeviceMessageThatCannotBeKeptIsRefused500) {
  fs::remove_all(state_ / "c2d");
  std::ofstream(state_ / "c2d") << "a file where the folder was";
  const ordered_json answer = owner(*hub_, R"({"op":"c2d","deviceId":"dev1","body":"x"})");
  EXPECT_EQ(answer["status"], 500) << answer;
  EXPECT_NE(answer["message"].get<std::string>().find("cannot keep the message"), std::string::npos) << answer;
}

// ---- Settings left as they are ----

// The tests above set their own limits; a hub given none has the cloud hub's, which the README
// names: 100 telemetry messages a second, 50 cloud-to-device messages, a method's 30 s.
TEST_F(HubTest, HubGivenNoLimitsHasTheCloudHubsOwn) {
  // Sets the files and passwords and leaves out the limits, host names and start time, so the test
  // sees the values HubSettings comes with. make_hub() cannot serve here because it fills those
  // in.
  hubsim::HubSettings settings;
  settings.registry = state_ / "registry.json";
  settings.monitor_password = "monitor secret";
  settings.owner_password = "owner secret";
  settings.twins = state_ / "twins";
  hubsim::Hub hub(settings);
  // Its one name is localhost, which connect() logs in with.
  connect(hub, 1, "dev1");

  // The request names no time-out, so the hub's own of 30 seconds applies; the two ticks below lie
  // one millisecond before it and exactly on it.
  const std::string rid = call_rid(owner_sends(hub, R"({"op":"method","deviceId":"dev1","method":"m"})"));
  EXPECT_TRUE(hub.tick(wall(now), steady_start + std::chrono::milliseconds(29999)).messages.empty());
  const hubsim::Outbox timed_out = hub.tick(wall(now), steady_start + std::chrono::seconds(30)).messages;
  ASSERT_EQ(timed_out.size(), 1u) << rid;
  EXPECT_EQ(ordered_json::parse(timed_out[0].payload)["status"], 504);

  // dev2 is not connected, so its messages pile up as queued. The fiftieth must still be accepted,
  // and the number in the failure text says which one was not.
  for (int i = 0; i < 50; ++i) {
    const ordered_json kept = owner(hub, R"({"op":"c2d","deviceId":"dev2","body":"x"})");
    ASSERT_EQ(kept["result"], "queued") << "message " << i + 1 << ": " << kept;
  }
  const ordered_json over = owner(hub, R"({"op":"c2d","deviceId":"dev2","body":"x"})");
  EXPECT_EQ(over["status"], 403) << over;
  EXPECT_NE(over.value("message", "").find("already has 50 cloud-to-device messages"), std::string::npos) << over;

  const hubsim::Publish telemetry = publish("devices/dev1/messages/events/", "t");
  // A hundred messages, one in each millisecond, are within the second that began at 40000. The
  // next at 40100 falls in the same second and is one too many.
  for (int i = 0; i < 100; ++i) {
    ASSERT_EQ(hub.message(device(1, "dev1"), telemetry, wall(now), steady(40000 + i)).verdict, Verdict::allow)
        << "message " << i + 1;
  }
  EXPECT_EQ(hub.message(device(1, "dev1"), telemetry, wall(now), steady(40100)).verdict, Verdict::disconnect);
}

// ---- Each device's status ----

struct UtcCase : harness::Row {
  // May be combined with a negative ms, which reaches back before the given second.
  std::int64_t seconds;
  std::int64_t ms;
  std::string text;
};

class UtcText : public ::testing::TestWithParam<UtcCase> {};

// The statuses and records in these tests carry their times in this form, so a change here shows
// in many other expectations.
TEST_P(UtcText, IsIso8601WithMillisecondsAsTheMonitorWritesIt) {
  EXPECT_EQ(hubsim::utc_text(hubsim::wall_time(GetParam().seconds, GetParam().ms)), GetParam().text);
}

// One millisecond before 1970 must read 23:59:59.999 of the day before: the second has to be
// rounded down and not towards zero. The last millisecond of a leap day checks that the date does
// not roll over early.
INSTANTIATE_TEST_SUITE_P(Hub, UtcText,
                         ::testing::Values(UtcCase{"epoch", 0, 0, "1970-01-01T00:00:00.000Z"},
                                           UtcCase{"afternoon", 1797615903, 120, "2026-12-18T17:45:03.120Z"},
                                           UtcCase{"leap_day", 951868799, 999, "2000-02-29T23:59:59.999Z"},
                                           UtcCase{"before_1970", 0, -1, "1969-12-31T23:59:59.999Z"}),
                         harness::RowName());

struct MinuteCase : harness::Row {
  // Offsets in milliseconds from steady_start, which lies on a whole second, so the value divided
  // by 1000 is the second that a message falls in.
  std::vector<std::int64_t> messages_ms;  // steady times of messages
  std::int64_t asked_ms;
  std::uint64_t counted;
};

// Tries MinuteCount by itself; the status tests show the same figure as messagesLastMinute.
class LastMinute : public ::testing::TestWithParam<MinuteCase> {};

TEST_P(LastMinute, CountsTheCurrentSecondAndThe59BeforeIt) {
  // Starts empty in each row and is fed in the order of time, as the hub would feed it.
  hubsim::MinuteCount count;
  for (const std::int64_t at : GetParam().messages_ms) count.add(steady(at));
  EXPECT_EQ(count.within_a_minute_of(steady(GetParam().asked_ms)), GetParam().counted);
}

// Counting goes by whole seconds. Asked at 60000 the window covers seconds 1 to 60, so the
// messages at 0 and 999, both in second 0, leave together and 2 of 4 remain. Second 60 must not
// add to what second 0 had counted, which gives 1 and not 3. Messages later than the time asked
// for are not counted.
INSTANTIATE_TEST_SUITE_P(
    Hub, LastMinute,
    ::testing::Values(MinuteCase{"none", {}, 0, 0}, MinuteCase{"one_second", {0, 0, 999}, 999, 3},
                      MinuteCase{"a_whole_minute", {0, 30'000, 59'999}, 59'999, 3},
                      MinuteCase{"its_first_second_leaves", {0, 999, 30'000, 59'999}, 60'000, 2},
                      MinuteCase{"all_gone_a_minute_on", {0, 500}, 60'000, 0},
                      MinuteCase{"a_second_counted_anew_a_minute_on", {0, 0, 60'000}, 60'000, 1},
                      MinuteCase{"an_hour_apart", {0, 3'600'000}, 3'600'000, 1},
                      MinuteCase{"later_messages_not_yet", {5'000}, 4'000, 0}),
    harness::RowName());

struct StatusTableCase : harness::Row {
  // Written by hand instead of coming from a hub, so rows can hold combinations that would take
  // long to produce.
  std::string devices;  // JSON, as the hub answers
  std::string text;
};

class StatusTable : public ::testing::TestWithParam<StatusTableCase> {};

// The output is compared in full, blanks included, as the alignment is part of what is tested.
TEST_P(StatusTable, IsAHeaderAndOneAlignedLinePerDevice) {
  EXPECT_EQ(hubsim::status_table(ordered_json::parse(GetParam().devices)), GetParam().text);
}

// With no devices the columns are as wide as their titles, with two blanks between them. Longer
// cells widen their column, so rows with devices spell out their own header.
const std::string status_header =
    "DEVICE  NAME  ENABLED  CONNECTED  LAST-MINUTE  TOTAL  LAST-MESSAGE  LAST-SESSION  LAST-REFUSAL\n";

// Widths count characters and not bytes: Anna Müller is 11 characters in 12 bytes, and the next
// column still lines up. Missing and null values both show as a dash. One message is written in
// the singular and none in the plural, and a session whose end is unknown shows its beginning and
// how it ended.
INSTANTIATE_TEST_SUITE_P(
    Hub, StatusTable,
    ::testing::Values(
        StatusTableCase{"no_devices", "[]", status_header},
        StatusTableCase{
            "each_kind_of_cell",
            R"([{"deviceId":"a","name":"Anna Müller","enabled":true,"connected":true,
                 "connectedSince":"2026-12-18T17:45:03.120Z",
                 "messagesLastMinute":12,"messagesTotal":1234,"lastMessageTime":"2026-12-18T17:46:00.001Z",
                 "lastRefusal":null,
                 "lastSession":{"began":"2026-12-18T17:45:03.120Z","ended":null,"how":null,"messages":1}},
                {"deviceId":"student-02","name":null,"enabled":false,"connected":false,"connectedSince":null,
                 "messagesLastMinute":0,"messagesTotal":0,"lastMessageTime":null,
                 "lastRefusal":{"time":"2026-12-18T17:40:00.000Z","reason":"signature does not match"},
                 "lastSession":{"began":"2026-12-18T17:30:00.000Z","ended":"2026-12-18T17:31:00.000Z",
                                "how":"cut off: disabled","messages":5}},
                {"deviceId":"x","name":null,"enabled":true,"connected":false,"messagesLastMinute":0,
                 "messagesTotal":0,"lastMessageTime":null,"lastRefusal":null,
                 "lastSession":{"began":"2026-12-18T17:30:00.000Z","ended":null,"how":"the hub stopped",
                                "messages":0}}])",
            "DEVICE      NAME         ENABLED  CONNECTED                           LAST-MINUTE  TOTAL  LAST-MESSA"
            "GE              LAST-SESSION                                                                        "
            " LAST-REFUSAL\n"
            "a           Anna Müller  yes      yes since 2026-12-18T17:45:03.120Z  12           1234   2026-12-18"
            "T17:46:00.001Z  since 2026-12-18T17:45:03.120Z: 1 message so far                                    "
            " -\n"
            "student-02  -            no       no                                  0            0      -         "
            "                2026-12-18T17:30:00.000Z to 2026-12-18T17:31:00.000Z: 5 messages, cut off: disabled "
            " 2026-12-18T17:40:00.000Z signature does not match\n"
            "x           -            yes      no                                  0            0      -         "
            "                2026-12-18T17:30:00.000Z: 0 messages, the hub stopped                               "
            " -\n"},
        // A name is the registry's text: a control character in it cannot break the line.
        StatusTableCase{"name_with_a_line_end",
                        R"([{"deviceId":"b","name":"Bo\nb","enabled":true,"connected":false,"messagesLastMinute":0,
                             "messagesTotal":0,"lastMessageTime":null,"lastRefusal":null}])",
                        "DEVICE  NAME     ENABLED  CONNECTED  LAST-MINUTE  TOTAL  LAST-MESSAGE  LAST-SESSION  LAST-REFUSAL\n"
                        "b       Bo\\x0ab  yes      no         0            0      -             -             -\n"}),
    harness::RowName());

// The table's times on the room's clock: the machine's zone, with its offset, summer time and
// zones off the whole hour included. (Zones given as POSIX rules, which need no zone files.)
struct LocalTimeCase : harness::Row {
  // A POSIX rule as put into TZ, where the sign is the opposite of the usual one: CET-1 is an hour
  // ahead of UTC.
  std::string zone;
  std::string utc;
  std::string local;
};

// The time zone belongs to the process, so the fixture has to put it back for the tests that run
// after it.
class LocalTime : public ::testing::TestWithParam<LocalTimeCase> {
 protected:
  void SetUp() override {
    const char* before = std::getenv("TZ");
    // Copied into a string at once, because the pointer from getenv may no longer be good after
    // setenv has changed the variable.
    if (before != nullptr) zone_before_ = before;
    // Kept apart from the text, since a TZ that is set but empty is not the same as one that is
    // not set, and each has to be restored as it was.
    had_zone_ = before != nullptr;
    ::setenv("TZ", GetParam().zone.c_str(), 1);
    ::tzset();
  }
  void TearDown() override {
    // Followed by tzset() in either case: the C library keeps the zone it worked out, and would go
    // on using the row's zone without it.
    if (had_zone_) ::setenv("TZ", zone_before_.c_str(), 1);
    else ::unsetenv("TZ");
    ::tzset();
  }

 private:
  std::string zone_before_;
  bool had_zone_ = false;
};

// Checks the conversion by itself and then in two columns of the table, where it is passed in as
// the function that writes the times.
TEST_P(LocalTime, IsShownWithItsOffset) {
  const std::optional<hubsim::WallTime> time = hubsim::utc_time(GetParam().utc);
  ASSERT_TRUE(time) << GetParam().utc;
  // The offset is part of the text and the milliseconds are dropped, so .999 does not round up to
  // the next second.
  EXPECT_EQ(hubsim::local_text(*time), GetParam().local);
  // A session still open and a connection since the same moment, so one given time has to appear
  // in two cells. The other fields are left out of the JSON.
  const std::string table = hubsim::status_table(
      ordered_json::parse(R"([{"deviceId":"a","enabled":true,"connected":true,"connectedSince":")" + GetParam().utc +
                          R"(","messagesTotal":1,"lastSession":{"began":")" + GetParam().utc +
                          R"(","ended":null,"how":null,"messages":1}}])"),
      hubsim::local_text);
  // The two blanks after the time are the gap to the next column, which shows that the cell ends
  // there and no UTC text follows.
  EXPECT_NE(table.find("yes since " + GetParam().local + "  "), std::string::npos) << table;
  EXPECT_NE(table.find("since " + GetParam().local + ": 1 message so far"), std::string::npos) << table;
}

// Berlin is one hour ahead in December and two in June. West of Greenwich, 02:00 less 3:30 is
// 22:30 of the day before, here also the year before. 17:45:03 plus 5:45 gives 23:30:03, for a
// zone off the whole hour.
INSTANTIATE_TEST_SUITE_P(
    Hub, LocalTime,
    ::testing::Values(
        LocalTimeCase{"utc", "UTC0", "2026-12-18T17:45:03.999Z", "2026-12-18T17:45:03+00:00"},
        LocalTimeCase{"winter_in_berlin", "CET-1CEST,M3.5.0,M10.5.0/3", "2026-12-18T17:45:03.120Z",
                      "2026-12-18T18:45:03+01:00"},
        LocalTimeCase{"summer_in_berlin", "CET-1CEST,M3.5.0,M10.5.0/3", "2026-06-18T17:45:03.120Z",
                      "2026-06-18T19:45:03+02:00"},
        LocalTimeCase{"west_across_midnight", "<-0330>3:30", "2027-01-01T02:00:00.000Z", "2026-12-31T22:30:00-03:30"},
        LocalTimeCase{"east_of_the_hour", "<+0545>-5:45", "2026-12-18T17:45:03.120Z", "2026-12-18T23:30:03+05:45"}),
    harness::RowName());

// A time read back is only utc_text's own form: anything else is no time.
TEST(UtcTime, ReadsBackOnlyItsOwnForm) {
  // Read and written again, each must give the same text, which catches a field that is parsed but
  // misplaced. 2028 is a leap year, so its 29 February exists.
  for (const char* good : {"2026-12-18T17:45:03.120Z", "1970-01-01T00:00:00.000Z", "2028-02-29T23:59:59.999Z"}) {
    const std::optional<hubsim::WallTime> time = hubsim::utc_time(good);
    ASSERT_TRUE(time) << good;
    EXPECT_EQ(hubsim::utc_text(*time), good);
  }
  // These are refused although some are valid ISO 8601: no milliseconds, no Z, or an offset in its
  // place. A day or hour that does not exist must not be carried over into the next, and nothing
  // may stand before or after.
  for (const char* bad : {"", "2026-12-18T17:45:03Z", "2026-12-18T17:45:03.120", "2026-12-18T17:45:03.120+01:00",
                          "2026-02-30T17:45:03.120Z", "2026-12-18T24:00:00.000Z", " 2026-12-18T17:45:03.120Z",
                          "2026-12-18T17:45:03.120Zx"})
    EXPECT_FALSE(hubsim::utc_time(bad)) << bad;
}

// --csv: the table's columns, RFC 4180's quoting, times in UTC, nothing there as an empty field.
TEST(StatusCsv, QuotesWhatNeedsItAndEndsEachRecordWithCrLf) {
  // Device a has a comma in its name, b has quotes, and c leaves out or nulls most fields, so each
  // case of quoting and of an empty field occurs once.
  const ordered_json devices = ordered_json::parse(R"([
      {"deviceId":"a","name":"Mueller, Anna","enabled":true,"connected":true,"connectedSince":"2026-12-18T17:45:03.120Z",
       "messagesLastMinute":2,"messagesTotal":7,"lastMessageTime":"2026-12-18T17:46:00.001Z","lastRefusal":null,
       "lastSession":{"began":"2026-12-18T17:45:03.120Z","ended":null,"how":null,"messages":2}},
      {"deviceId":"b","name":"Bob \"The Builder\"","enabled":false,"connected":false,"messagesLastMinute":0,
       "messagesTotal":5,"lastMessageTime":null,
       "lastRefusal":{"time":"2026-12-18T17:40:00.000Z","reason":"signature does not match"},
       "lastSession":{"began":"2026-12-18T17:30:00.000Z","ended":"2026-12-18T17:31:00.000Z","how":"disconnected",
                      "messages":5}},
      {"deviceId":"c","name":null,"enabled":true,"connected":false,"messagesTotal":0,"lastRefusal":null}])");
  // A field with a comma is put in quotes, and quotes inside one are doubled. The session of b is
  // quoted because of the comma before disconnected, while the one of a has none and stays bare.
  // Counts that are missing show as 0, other missing values as empty fields.
  EXPECT_EQ(hubsim::status_csv(devices),
            "DEVICE,NAME,ENABLED,CONNECTED,LAST-MINUTE,TOTAL,LAST-MESSAGE,LAST-SESSION,LAST-REFUSAL\r\n"
            "a,\"Mueller, Anna\",yes,yes since 2026-12-18T17:45:03.120Z,2,7,2026-12-18T17:46:00.001Z,"
            "since 2026-12-18T17:45:03.120Z: 2 messages so far,\r\n"
            "b,\"Bob \"\"The Builder\"\"\",no,no,0,5,,"
            "\"2026-12-18T17:30:00.000Z to 2026-12-18T17:31:00.000Z: 5 messages, disconnected\","
            "2026-12-18T17:40:00.000Z signature does not match\r\n"
            "c,,yes,no,0,0,,,\r\n");
}

// Builds one of each kind: a device that is connected and sending, one refused for its key, one
// disabled, one that was not heard of, and an id that is not registered. The whole answer is then
// compared at once.
TEST_F(HubTest, StatusShowsEveryRegisteredDeviceInTheOrderOfItsIds) {
  const hubsim::Client dev1 = device(1, "dev1");
  // The login is at 1500 ms, which gives both connectedSince and the beginning of the session as
  // 08:00:01.500Z.
  ASSERT_EQ(hub_->login(dev1, dev1.user.c_str(), token("dev1", now + 3600).c_str(), wall(now, 1500)).verdict,
            Verdict::allow);
  const std::string topic = "devices/dev1/messages/events/";
  EXPECT_EQ(hub_->message(dev1, publish(topic, "1"), wall(now, 2000), steady(0)).verdict, Verdict::allow);
  EXPECT_EQ(hub_->message(dev1, publish(topic, "2"), wall(now, 2250), steady(10)).verdict, Verdict::allow);
  // A request is no telemetry.
  request(*hub_, 1, "dev1", "$iothub/twin/GET/?$rid=1", "");
  const hubsim::Client dev2 = device(2, "dev2");
  EXPECT_EQ(hub_->login(dev2, dev2.user.c_str(), token("dev2", now + 60, other_key).c_str(), wall(now, 3125)).verdict,
            Verdict::refuse);
  const hubsim::Client off = device(3, "off");
  EXPECT_EQ(hub_->login(off, off.user.c_str(), token("off", now + 60).c_str(), wall(now, 4000)).verdict,
            Verdict::refuse);
  const hubsim::Client ghost = device(4, "ghost");
  // ghost is not in the registry, so its refused login must leave no entry; the expected answer
  // below has none.
  EXPECT_EQ(hub_->login(ghost, ghost.user.c_str(), token("ghost", now + 60).c_str(), wall(now, 4500)).verdict,
            Verdict::refuse);

  // What a device shows that has sent nothing and had no session, shared by three of the four
  // entries.
  const ordered_json nothing = {{"messagesLastMinute", 0}, {"messagesTotal", 0}, {"firstMessageTime", nullptr},
                                 {"lastMessageTime", nullptr}, {"lastSession", nullptr}};
  // connected is worked out from connected_since, so an entry cannot say that a device is
  // connected without a time, or the reverse.
  const auto entry = [](const std::string& id, bool enabled, const ordered_json& connected_since,
                        const ordered_json& counts, const ordered_json& refusal) {
    return ordered_json{{"deviceId", id},
                        {"name", nullptr},  // the fixture's registry keeps no names
                        {"enabled", enabled},
                        {"connected", !connected_since.is_null()},
                        {"connectedSince", connected_since},
                        {"messagesLastMinute", counts["messagesLastMinute"]},
                        {"messagesTotal", counts["messagesTotal"]},
                        {"firstMessageTime", counts["firstMessageTime"]},
                        {"lastMessageTime", counts["lastMessageTime"]},
                        {"lastRefusal", refusal},
                        {"lastSession", counts["lastSession"]}};
  };
  // Its session lasts: no end yet, and the messages it brought so far.
  const ordered_json dev1_counts = {
      {"messagesLastMinute", 2},
      {"messagesTotal", 2},
      {"firstMessageTime", "2027-01-15T08:00:02.000Z"},
      {"lastMessageTime", "2027-01-15T08:00:02.250Z"},
      {"lastSession", {{"began", "2027-01-15T08:00:01.500Z"}, {"ended", nullptr}, {"how", nullptr}, {"messages", 2}}}};
  // Arrays compare element by element, so the order of the ids is checked too: the long id
  // starting with a comes first, then dev1, dev2 and off. The order in which they logged in or
  // were refused plays no part.
  const ordered_json expected = {
      {"status", 200},
      {"hubStarted", "2027-01-15T07:50:00.250Z"},
      {"devices",
       {entry(repeated("a:", 64), true, nullptr, nothing, nullptr),
        entry("dev1", true, "2027-01-15T08:00:01.500Z", dev1_counts, nullptr),
        entry("dev2", true, nullptr, nothing,
              {{"time", "2027-01-15T08:00:03.125Z"}, {"reason", "signature does not match"}}),
        entry("off", false, nullptr, nothing, {{"time", "2027-01-15T08:00:04.000Z"}, {"reason", "disabled"}})}}};
  EXPECT_EQ(owner(*hub_, R"({"op":"status"})"), expected);

  // The last minute slides on; the total stays.
  const std::map<std::string, ordered_json> a_minute_on = status_of_devices(*hub_, steady(59'999));
  EXPECT_EQ(a_minute_on.at("dev1")["messagesLastMinute"], 2);
  const std::map<std::string, ordered_json> later = status_of_devices(*hub_, steady(60'000));
  EXPECT_EQ(later.at("dev1")["messagesLastMinute"], 0);
  EXPECT_EQ(later.at("dev1")["messagesTotal"], 2);
}

// With two connections open, the one that counts is the newest. The later end of the older one
// must not make the device look disconnected.
TEST_F(HubTest, StatusShowsTheNewestLoginOfATakeoverAsConnectedSince) {
  const hubsim::Client first = device(1, "dev1");
  const hubsim::Client second = device(2, "dev1");
  ASSERT_EQ(hub_->login(first, first.user.c_str(), token("dev1", now + 60).c_str(), wall(now, 100)).verdict,
            Verdict::allow);
  ASSERT_EQ(hub_->login(second, second.user.c_str(), token("dev1", now + 60).c_str(), wall(now, 900)).verdict,
            Verdict::allow);
  EXPECT_EQ(status_of_devices(*hub_)["dev1"]["connectedSince"], "2027-01-15T08:00:00.900Z");
  hub_->disconnected(handle(1), wall(now));  // the broker closes the older one
  // The same time as before the older connection ended; it neither falls back to .100 nor becomes
  // null.
  EXPECT_EQ(status_of_devices(*hub_)["dev1"]["connectedSince"], "2027-01-15T08:00:00.900Z");
  hub_->disconnected(handle(2), wall(now));
  const ordered_json away = status_of_devices(*hub_)["dev1"];
  EXPECT_EQ(away["connected"], false);
  // Null once the last connection is gone, so the time cannot be read as that of a connection
  // still open.
  EXPECT_EQ(away["connectedSince"], nullptr);
}

// ---- Each device's record, kept from one start of the hub to the next ----

TEST_F(HubTest, RecordOfLastWeekIsThereAfterARestart) {
  // The session begins at .100, the messages come from .200 to .204 and the end at .900, so each
  // time in the record can be told from the others.
  const hubsim::Client dev1 = device(1, "dev1");
  ASSERT_EQ(hub_->login(dev1, dev1.user.c_str(), token("dev1", now + 3600).c_str(), wall(now, 100)).verdict,
            Verdict::allow);
  for (int i = 0; i < 5; ++i)
    ASSERT_EQ(hub_->message(dev1, publish("devices/dev1/messages/events/", "t"), wall(now, 200 + i), steady(i)).verdict,
              Verdict::allow);
  hub_->disconnected(handle(1), wall(now, 900));
  // A wrong key later: the last refusal, which ended no session.
  const hubsim::Client again = device(2, "dev1");
  // A refused login after the session is over. It has to appear as the last refusal and leave the
  // end and the reason of that session alone.
  EXPECT_EQ(hub_->login(again, again.user.c_str(), token("dev1", now + 60, other_key).c_str(), wall(now, 950)).verdict,
            Verdict::refuse);
  // The refusal came after the disconnection, and the tick of the next second is what brings it to
  // disk before the hub goes.
  hub_->tick(wall(now + 1), steady(1000));
  // Destroyed before the next one is made, so what the new hub shows can have come only from the
  // files.
  hub_.reset();

  // Next week: a hub of its own over the same folder.
  const std::unique_ptr<hubsim::Hub> next_week = make_hub();
  const ordered_json shown = status_of_devices(*next_week)["dev1"];
  EXPECT_EQ(shown["messagesTotal"], 5) << shown;
  // The count of the last minute runs on the steady clock and is not kept, while the total goes
  // on.
  EXPECT_EQ(shown["messagesLastMinute"], 0) << "the last minute is this start's";
  EXPECT_EQ(shown["firstMessageTime"], "2027-01-15T08:00:00.200Z");
  EXPECT_EQ(shown["lastMessageTime"], "2027-01-15T08:00:00.204Z");
  EXPECT_EQ(shown["lastRefusal"], (ordered_json{{"time", "2027-01-15T08:00:00.950Z"}, {"reason", "signature does not match"}}));
  EXPECT_EQ(shown["lastSession"], (ordered_json{{"began", "2027-01-15T08:00:00.100Z"},
                                                {"ended", "2027-01-15T08:00:00.900Z"},
                                                {"how", "disconnected"},
                                                {"messages", 5}}));
  // Its totals go on from last week's.
  const hubsim::Client dev1_again = device(3, "dev1");
  ASSERT_EQ(next_week->login(dev1_again, dev1_again.user.c_str(), token("dev1", now + 3600).c_str(), wall(now + 7)).verdict,
            Verdict::allow);
  ASSERT_EQ(next_week->message(dev1_again, publish("devices/dev1/messages/events/", "t"), wall(now + 8), steady(0)).verdict,
            Verdict::allow);
  // Five from the earlier hub and one from this one. A hub that began its count anew would show 1.
  EXPECT_EQ(status_of_devices(*next_week)["dev1"]["messagesTotal"], 6);
  // The first message time stays that of the earlier week; only the last one moves on with new
  // messages.
  EXPECT_EQ(status_of_devices(*next_week)["dev1"]["firstMessageTime"], "2027-01-15T08:00:00.200Z");
}

// A hub killed (no stop, no disconnection seen) still has on disk what changed a second before:
// the tick of the next second saves it, and the session it cut short reads as ended by the stop.
TEST_F(HubTest, RecordChangedIsSavedAtTheNextSecondsTick) {
  // Read directly from disk below, as the question is what a killed hub leaves behind and not what
  // a running one answers.
  const fs::path file = fs::path(state_ / "records") / "dev1.json";
  const hubsim::Client dev1 = device(1, "dev1");
  ASSERT_EQ(hub_->login(dev1, dev1.user.c_str(), token("dev1", now + 3600).c_str(), wall(now)).verdict, Verdict::allow);
  // Saves the record of the login with a total of 0, which is the content that the check within
  // the same second still expects.
  hub_->tick(wall(now, 10), steady(10));
  ASSERT_EQ(hub_->message(dev1, publish("devices/dev1/messages/events/", "t"), wall(now, 500), steady(500)).verdict,
            Verdict::allow);
  // A change has been waiting since 500 ms, but the record was saved in this second already.
  // Saving at each tick would write to disk far more often than needed.
  hub_->tick(wall(now, 999), steady(999));
  EXPECT_EQ(ordered_json::parse(read_whole(file))["messagesTotal"], 0) << "saved again within the same second";
  // The first tick in the next second writes the message counted at 500 ms, so a kill loses at
  // most about a second of changes.
  hub_->tick(wall(now + 1), steady(1000));
  EXPECT_EQ(ordered_json::parse(read_whole(file))["messagesTotal"], 1) << "not saved a second after the change";

  // Made with hub_ still in place and neither stopping() nor a disconnection reported, which is
  // the state a kill leaves on disk.
  const std::unique_ptr<hubsim::Hub> restarted = make_hub();
  const ordered_json session = status_of_devices(*restarted)["dev1"]["lastSession"];
  // Nobody saw the end, so its time stays null and just the reason is given; the message count is
  // the one last saved. A regular stop, by contrast, records a time.
  EXPECT_EQ(session, (ordered_json{{"began", "2027-01-15T08:00:00.000Z"}, {"ended", nullptr},
                                   {"how", "the hub stopped"}, {"messages", 1}}));
}

// How a session ended, as the teacher reads it: the device left, a new login took over, the hub
// cut it off (with the refusal's reason), or the broker stopped.
TEST_F(HubTest, SessionEndsAreToldApart) {
  // A lasting session has a null reason, which becomes an empty text here, so each expectation
  // below compares plain strings.
  const auto last_how = [this](hubsim::Hub& hub, const std::string& id) {
    const ordered_json how = status_of_devices(hub)[id]["lastSession"]["how"];
    return how.is_string() ? how.get<std::string>() : std::string();
  };
  connect(*hub_, 1, "dev1", false);
  hub_->disconnected(handle(1), wall(now + 1));
  EXPECT_EQ(last_how(*hub_, "dev1"), "disconnected");

  connect(*hub_, 2, "dev1", false);
  // Logs in while connection 2 is open. That session is replaced, and the one shown from now on
  // belongs to connection 3.
  connect(*hub_, 3, "dev1", false);
  const ordered_json replaced = status_of_devices(*hub_)["dev1"];
  hub_->disconnected(handle(2), wall(now + 2));  // the broker closes the older one
  EXPECT_EQ(last_how(*hub_, "dev1"), "") << "the new login's session lasts";
  EXPECT_EQ(replaced["lastSession"]["began"], hubsim::utc_text(wall(now)));

  write_registry({{"dev1", false}, {"dev2", true}});
  EXPECT_EQ(hub_->tick(wall(now + 3), steady(0)).cuts.size(), 1u);
  // The broker reports the end of a connection the hub has cut. The reason of the cut has to
  // survive this, and must not be replaced by a plain disconnected.
  hub_->disconnected(handle(3), wall(now + 3));
  EXPECT_EQ(last_how(*hub_, "dev1"), "cut off: disabled");

  connect(*hub_, 4, "dev2", false);
  // Ends the open sessions at the given time, so unlike after a kill the end is known.
  hub_->stopping(wall(now + 4));
  EXPECT_EQ(last_how(*hub_, "dev2"), "the hub stopped");
  const std::unique_ptr<hubsim::Hub> restarted = make_hub();
  // No tick came between stopping() and the new hub, so stopping() itself has to have saved the
  // record.
  EXPECT_EQ(status_of_devices(*restarted)["dev2"]["lastSession"]["ended"], hubsim::utc_text(wall(now + 4)));
}

// A record keeps its device's last 20 sessions, the oldest going first.
class KeptSessions : public HubTest, public ::testing::WithParamInterface<int> {};

TEST_P(KeptSessions, AreTheLast20) {
  const int sessions = GetParam();
  for (int i = 0; i < sessions; ++i) {
    // A new handle for every session; the login time is the same for all of them, so they are told
    // apart by their ends.
    connect(*hub_, static_cast<std::uintptr_t>(i + 1), "dev1", false);
    // Session i ends i milliseconds after now, which makes the end a label for the session.
    hub_->disconnected(handle(static_cast<std::uintptr_t>(i + 1)), wall(now, i));
  }
  // Makes sure that the last changes are on disk, since the file is read directly.
  hub_->tick(wall(now + 1), steady(0));
  const ordered_json record = ordered_json::parse(read_whole(fs::path(state_ / "records") / "dev1.json"));
  ASSERT_EQ(record["sessions"].size(), static_cast<std::size_t>(std::min(sessions, 20)));
  // With 21 sessions the first, ended at 0 ms, has been dropped and the oldest kept ended at 1 ms.
  // With 19 or 20 nothing is dropped and it is still 0.
  EXPECT_EQ(record["sessions"].front()["ended"], hubsim::utc_text(wall(now, std::max(0, sessions - 20)))) << "the oldest kept";
  EXPECT_EQ(record["sessions"].back()["ended"], hubsim::utc_text(wall(now, sessions - 1)));
}

// One below the limit, the limit itself and one above it.
INSTANTIATE_TEST_SUITE_P(Hub, KeptSessions, ::testing::Values(19, 20, 21));

// A record that cannot be read is left out (and on disk, as it is), with a line in the log; the
// others are read.
TEST_F(HubTest, UnreadableRecordIsLeftOutWithALine) {
  fs::create_directories(fs::path(state_ / "records"));
  // A complete record, used once under its own name and once more under a false one, so that in
  // the second case the name is all that is wrong.
  const std::string good = R"({"deviceId":"dev1","messagesTotal":7,"firstMessageTime":null,"lastMessageTime":null,)"
                           R"("lastRefusal":null,"sessions":[]})";
  std::ofstream(fs::path(state_ / "records") / "dev1.json") << good;
  // Three ways to be unreadable: no JSON, a total that cannot be, and a device id that does not
  // belong to the file's name.
  for (const auto& [file, text] : std::vector<std::pair<std::string, std::string>>{
           {"dev2.json", "{not json"},
           {"off.json", R"({"deviceId":"off","messagesTotal":-1,"sessions":[]})"},
           // Under the name of another device than its own.
           {"x.json", good}}) {
    std::ofstream(fs::path(state_ / "records") / file) << text;
  }
  // Made after the files were written, because records are read when a hub starts.
  const std::unique_ptr<hubsim::Hub> hub = make_hub();
  std::map<std::string, ordered_json> shown = status_of_devices(*hub);
  // Still 7 with x.json also claiming to be dev1, so the misnamed copy neither replaces the good
  // record nor adds to it.
  EXPECT_EQ(shown["dev1"]["messagesTotal"], 7);
  EXPECT_EQ(shown["dev2"]["messagesTotal"], 0);
  EXPECT_EQ(shown["off"]["messagesTotal"], 0);
  for (const char* file : {"dev2.json", "off.json", "x.json"}) {
    // The line gives the full path, so that the file can be found and looked at.
    EXPECT_TRUE(was_logged(std::string("a device's record is left out: ") + (fs::path(state_ / "records") / file).string()))
        << file << ": " << ::testing::PrintToString(logged);
    // Left where it is: a record the hub cannot read may still be repaired by hand, and would be
    // lost if it were deleted or overwritten.
    EXPECT_TRUE(fs::exists(fs::path(state_ / "records") / file)) << file;
  }
}

// The removal takes the record with it: the id registered again starts anew.
TEST_F(HubTest, RemovedDeviceLosesItsRecord) {
  connect(*hub_, 1, "dev1", false);
  for (int i = 0; i < 3; ++i)
    ASSERT_EQ(hub_->message(device(1, "dev1"), publish("devices/dev1/messages/events/", "t"), wall(now), steady(i)).verdict,
              Verdict::allow);
  hub_->disconnected(handle(1), wall(now + 1));
  // On disk as soon as the session has ended, without a tick. Asserting it here gives the check
  // after the removal its meaning.
  ASSERT_TRUE(fs::exists(fs::path(state_ / "records") / "dev1.json"));
  const ordered_json removed = owner(*hub_, R"({"op":"remove","deviceId":"dev1"})");
  EXPECT_EQ(removed["record"], true) << removed;
  EXPECT_FALSE(fs::exists(fs::path(state_ / "records") / "dev1.json"));
  // Registers the id again and drops the other devices, which this test does not need.
  write_registry({{"dev1", true}});
  hub_->tick(wall(now + 1), steady(5000));
  // From the memory of the running hub; the restart below asks the same of the disk.
  EXPECT_EQ(status_of_devices(*hub_)["dev1"]["messagesTotal"], 0);
  const std::unique_ptr<hubsim::Hub> restarted = make_hub();
  EXPECT_EQ(status_of_devices(*restarted)["dev1"]["lastSession"], nullptr);
}


// What a registered device's last refusal or cut-off says, whichever way it came.
enum class Refused { wrong_key, token_expired, disabled, user_name, no_password, qos_2, topic_not_its_own,
                     message_over_256_kb, token_expires_while_connected, disabled_while_connected };

struct RefusalCase : harness::Row {
  // Mostly dev1; the disabled row needs off, the device that the fixture registers as disabled.
  std::string id;
  Refused how;
  std::string reason;
};

class LastRefusal : public HubTest, public ::testing::WithParamInterface<RefusalCase> {};

// Brings about one refusal or cut-off per row, at one fixed time, and reads it back through the
// owner's status. This keeps the wording of the reasons the same whichever part of the hub noticed
// the problem.
TEST_P(LastRefusal, IsKeptWithItsReasonAndTime) {
  const RefusalCase& row = GetParam();
  // 5 seconds and 42 ms after now, the 08:00:05.042Z expected at the end. The logins made by
  // connect() are at now, so a time taken from the login would show.
  const hubsim::WallTime at = wall(now + 5, 42);
  const hubsim::Client client = device(1, row.id);
  const auto log_in = [&](const std::string& password) {
    return hub_->login(client, client.user.c_str(), password.c_str(), at).verdict;
  };
  const std::string topic = "devices/" + row.id + "/messages/events/";
  switch (row.how) {
    case Refused::wrong_key: EXPECT_EQ(log_in(token(row.id, now + 60, other_key)), Verdict::refuse); break;
    // The token ends at now + 5 and the login comes 42 ms later, so it is just over.
    case Refused::token_expired: EXPECT_EQ(log_in(token(row.id, now + 5)), Verdict::refuse); break;
    // The token is good; the row's id off is what gets it refused.
    case Refused::disabled: EXPECT_EQ(log_in(token(row.id, now + 60)), Verdict::refuse); break;
    case Refused::user_name: {
      // The token and id are good, and the host in the user name is the one thing that does not
      // fit.
      const hubsim::Client elsewhere{handle(1), row.id, "elsewhere/" + row.id + api, "10.0.0.7"};
      EXPECT_EQ(hub_->login(elsewhere, elsewhere.user.c_str(), token(row.id, now + 60).c_str(), at).verdict,
                Verdict::refuse);
      break;
    }
    case Refused::no_password:
      EXPECT_EQ(hub_->login(client, client.user.c_str(), nullptr, at).verdict, Verdict::refuse);
      break;
    case Refused::qos_2:
      // Uses the same number 1 as the client above, so the access check that follows is for the
      // connection just opened.
      connect(*hub_, 1, row.id, false);
      EXPECT_EQ(hub_->access(client, Access::write, publish(topic, "", 2), at).verdict, Verdict::disconnect);
      break;
    case Refused::topic_not_its_own:
      connect(*hub_, 1, row.id, false);
      EXPECT_EQ(hub_->access(client, Access::write, publish("devices/dev2/messages/events/"), at).verdict,
                Verdict::disconnect);
      break;
    case Refused::message_over_256_kb:
      connect(*hub_, 1, row.id, false);
      // The size is checked when the message arrives and not in access(), so this goes to
      // message() directly.
      EXPECT_EQ(hub_->message(client, publish(topic, std::string(300 * 1024, 'x')), at, steady(0)).verdict,
                Verdict::disconnect);
      break;
    case Refused::token_expires_while_connected:
      // Logged in at now with five seconds to go, and ended by the tick at the row's time. This
      // cut must leave the same reason as a login with an expired token.
      ASSERT_EQ(hub_->login(client, client.user.c_str(), token(row.id, now + 5).c_str(), wall(now)).verdict,
                Verdict::allow);
      EXPECT_EQ(hub_->tick(at, steady(0)).cuts.size(), 1u);
      break;
    case Refused::disabled_while_connected:
      connect(*hub_, 1, row.id, false);
      // The connection is open when the entry changes, so the tick finds it and cuts it. The
      // reason is the same disabled as at a login.
      write_registry({{"dev1", false}});
      EXPECT_EQ(hub_->tick(at, steady(0)).cuts.size(), 1u);
      break;
  }
  const ordered_json refusal = status_of_devices(*hub_)[row.id]["lastRefusal"];
  EXPECT_EQ(refusal, (ordered_json{{"time", "2027-01-15T08:00:05.042Z"}, {"reason", row.reason}}));
}

// Reasons are short and leave out names, sizes and addresses that the log lines carry. Being over
// the limit of telemetry is checked in a test of its own above.
INSTANTIATE_TEST_SUITE_P(
    Hub, LastRefusal,
    ::testing::Values(RefusalCase{"wrong_key", "dev1", Refused::wrong_key, "signature does not match"},
                      RefusalCase{"token_expired", "dev1", Refused::token_expired, "token expired"},
                      RefusalCase{"disabled", "off", Refused::disabled, "disabled"},
                      RefusalCase{"user_name", "dev1", Refused::user_name, "user name is not for this host and device"},
                      RefusalCase{"no_password", "dev1", Refused::no_password, "no user name or password"},
                      RefusalCase{"qos_2", "dev1", Refused::qos_2, "used QoS 2"},
                      RefusalCase{"topic_not_its_own", "dev1", Refused::topic_not_its_own,
                                  "published to a topic not its own"},
                      RefusalCase{"message_over_256_kb", "dev1", Refused::message_over_256_kb, "message over 256 KB"},
                      RefusalCase{"token_expires_while_connected", "dev1", Refused::token_expires_while_connected,
                                  "token expired"},
                      RefusalCase{"disabled_while_connected", "dev1", Refused::disabled_while_connected, "disabled"}),
    harness::RowName());

// A refusal's reason is kept printable and at most max_reason_size bytes long, an escape whole.
struct ReasonCase : harness::Row {
  // Raw bytes as they might come from a client, with control characters and bytes that are not
  // ASCII.
  std::string reason;
  std::string kept;
};

class KeptReason : public ::testing::TestWithParam<ReasonCase> {};

// Reasons end up in the owner's tables and in files, so they must not carry control characters
// there nor grow without bound.
TEST_P(KeptReason, IsPrintableAndAtMostTheLongestKept) {
  // Used directly and without a hub, because the hub's own reasons do not reach these lengths.
  hubsim::DeviceStatus status;
  status.refused("dev1", GetParam().reason, wall(now));
  // A null pointer stands for a device nothing is known of, so it is checked before the refusal is
  // read.
  const hubsim::DeviceActivity* activity = status.of("dev1");
  ASSERT_TRUE(activity != nullptr && activity->last_refusal);
  EXPECT_EQ(activity->last_refusal->reason, GetParam().kept);
}

// An escape such as \x01 takes 4 bytes: after 196 letters it ends exactly at 200 and is kept,
// after 197 it would reach 201 and is left out whole. The text stops there, so the r behind it
// goes as well. Blank and ~ are the two ends of the printable range and stay as they are.
INSTANTIATE_TEST_SUITE_P(
    Hub, KeptReason,
    ::testing::Values(ReasonCase{"printable_edges", " ~", " ~"},
                      ReasonCase{"controls_and_high_bytes_escaped", "v '\x1f\x7f\xff'", "v '\\x1f\\x7f\\xff'"},
                      ReasonCase{"exactly_the_longest", repeated("r", 200), repeated("r", 200)},
                      ReasonCase{"one_over_the_longest", repeated("r", 201), repeated("r", 200)},
                      ReasonCase{"escape_ending_at_the_longest", repeated("r", 196) + "\x01", repeated("r", 196) + "\\x01"},
                      ReasonCase{"escape_past_the_longest_left_out", repeated("r", 197) + "\x01r", repeated("r", 197)}),
    harness::RowName());

// Statuses are kept for registered ids alone; otherwise anyone could fill the hub's memory by
// trying made-up ids.
TEST_F(HubTest, StatusKeepsRegisteredDevicesOnlyAndForgetsThoseNoLongerRegistered) {
  // Ids that are not registered, however many, leave nothing.
  for (int i = 0; i < 1000; ++i) {
    const std::string id = "ghost-" + std::to_string(i);
    const hubsim::Client ghost = device(10 + i, id);
    // Each unknown id fails in two ways, with a token and then without a password, as the two are
    // refused at different points and neither may leave an entry.
    hub_->login(ghost, ghost.user.c_str(), token(id, now + 60).c_str(), wall(now));
    hub_->login(ghost, ghost.user.c_str(), nullptr, wall(now));
  }
  EXPECT_EQ(hub_->status().size(), 0u);
  const hubsim::Client dev2 = device(2, "dev2");
  hub_->login(dev2, dev2.user.c_str(), token("dev2", now + 60, other_key).c_str(), wall(now));
  connect(*hub_, 1, "dev1", false);
  hub_->message(device(1, "dev1"), publish("devices/dev1/messages/events/", "t"), wall(now), steady(0));
  // One entry from a refused login and one from a connection, so both ways of getting an entry are
  // there before one is taken away.
  EXPECT_EQ(hub_->status().size(), 2u);
  // dev2 leaves the registry, and comes back without its past.
  write_registry({{"dev1", true}});
  // The tick reads the new registry and drops what was kept for dev2.
  hub_->tick(wall(now), steady(0));
  EXPECT_EQ(hub_->status().size(), 1u);
  EXPECT_FALSE(status_of_devices(*hub_).contains("dev2"));
  write_registry({{"dev1", true}, {"dev2", true}});
  // No tick comes in between, so the owner's request itself has to notice that dev2 is registered
  // again. Its refusal from before does not return with it.
  EXPECT_EQ(status_of_devices(*hub_)["dev2"]["lastRefusal"], nullptr);
  // dev1 stayed registered throughout, and its count has come through both changes of the file.
  EXPECT_EQ(status_of_devices(*hub_)["dev1"]["messagesTotal"], 1);
}

}  // namespace
