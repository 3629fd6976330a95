// The local hub admits a device only with a valid, unexpired signature for its own identity, lets it
// publish only its own telemetry, and shows what it receives on the monitor; it keeps the cloud
// hub's limits, keeps secrets off command lines and refuses an unsafe state folder.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <mosquitto.h>
#include <nlohmann/json.hpp>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include "local_hub.h"
#include "process_arguments.h"
#include "table.h"
#include "text_helpers.h"

namespace {

using hubtest::count_of;
using hubtest::has_line;
using hubtest::hubsim_script;
using hubtest::key_of;
using hubtest::read_file;
using hubtest::shell;

using namespace std::chrono_literals;

// One hub for the whole program, with three devices registered (one of them disabled) and two
// monitors, one printing text and one JSON.
struct Hub : hubtest::LocalHub {
  std::vector<std::string> devices;  // connection strings, by registration order
  std::string watch_output;          // what the text monitor has printed so far
  std::string json_output;           // what the JSON monitor has printed so far
};
hubtest::SharedHub<Hub> hub([](Hub& started) {
  started.watch_output = started.watch("watch.out");
  started.json_output = started.watch("watch.json", "--json");
  if (!started.devices.empty()) return;  // registered in an earlier start
  for (const char* id : {"dev1", "dev2", "devoff"}) {
    started.devices.push_back(started.add_device(id));
  }
  started.set_device_enabled("devoff", false);
});

std::string connection_string(const std::string& id) {
  for (const std::string& line : hub->devices) {
    if (line.find(";DeviceId=" + id + ";") != std::string::npos) return line;
  }
  ADD_FAILURE() << "no device " << id;
  return "";
}

std::string device_key(const std::string& id) { return key_of(connection_string(id)); }

// The password made independently of the plugin, by hubsim's own script.
std::string token(const std::string& device_id, const std::string& key, long long expiry) {
  return hubtest::script_token("HostName=localhost;DeviceId=" + device_id + ";SharedAccessKey=" + key, expiry);
}

long long now() { return static_cast<long long>(std::time(nullptr)); }

std::string user_of(const std::string& id) { return "localhost/" + id + "/?api-version=2021-04-12"; }

// A plain MQTT client of the hub, driven until something happens.
struct Session {
  mosquitto* client = nullptr;
  int connack = -1;  // CONNACK code, -1 before one arrives
  bool disconnected = false;
  bool acked = false;
};

void wait_for(Session& session, bool (*done)(const Session&)) {
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (!done(session) && !session.disconnected && std::chrono::steady_clock::now() < deadline) {
    if (mosquitto_loop(session.client, 100, 1) != MOSQ_ERR_SUCCESS) session.disconnected = true;
  }
}

// A retained will message the broker publishes when the connection drops.
struct Will {
  std::string topic;
  std::string body;
};

Session* open_session(const std::string& client_id, const std::string& user, const std::string& password,
                      const std::string& host = "localhost", const std::optional<Will>& will = std::nullopt) {
  auto* session = new Session;
  session->client = mosquitto_new(client_id.c_str(), true, session);
  mosquitto_int_option(session->client, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V311);
  if (will)
    mosquitto_will_set(session->client, will->topic.c_str(), static_cast<int>(will->body.size()), will->body.data(), 1,
                       true);
  mosquitto_tls_set(session->client, hub->ca_file().c_str(), nullptr, nullptr, nullptr, nullptr);
  mosquitto_username_pw_set(session->client, user.c_str(), password.empty() ? nullptr : password.c_str());
  mosquitto_connect_callback_set(session->client,
                                 [](mosquitto*, void* data, int rc) { static_cast<Session*>(data)->connack = rc; });
  mosquitto_disconnect_callback_set(
      session->client, [](mosquitto*, void* data, int) { static_cast<Session*>(data)->disconnected = true; });
  mosquitto_publish_callback_set(session->client,
                                 [](mosquitto*, void* data, int) { static_cast<Session*>(data)->acked = true; });
  if (mosquitto_connect(session->client, host.c_str(), 8883, 60) != MOSQ_ERR_SUCCESS) {
    session->disconnected = true;
    return session;
  }
  wait_for(*session, [](const Session& s) { return s.connack >= 0; });
  return session;
}

void close_session(Session* session) {
  mosquitto_disconnect(session->client);
  mosquitto_destroy(session->client);
  delete session;
}

std::string unique_body(const std::string& what) {
  static int counter = 0;
  return what + " " + std::to_string(getpid()) + "-" + std::to_string(++counter);
}

// Waits until a monitor's output holds this text; returns the whole output then.
std::string output_once_it_holds(const std::string& output, const std::string& text) {
  return hubtest::wait_for_text(output, text, 20s);
}

// Waits until the text monitor printed a line ending with this body; returns its whole output then.
std::string watch_until(const std::string& body) { return output_once_it_holds(hub->watch_output, " " + body + "\n"); }

// The JSON monitor's object for the message whose body starts with this mark (plain text).
nlohmann::json json_message(const std::string& mark) {
  const std::string out = output_once_it_holds(hub->json_output, mark);
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) {
    const nlohmann::json object = nlohmann::json::parse(line, nullptr, false);
    if (object.is_object() && object.value("body", "").starts_with(mark)) return object;
  }
  ADD_FAILURE() << "no JSON object with a body starting " << mark << " in\n" << out;
  return {};
}

// Publishes a message from dev2 the regular way and waits until the monitor shows it, so that
// everything sent before it has had its chance to arrive.
std::string watch_after_marker() {
  const std::string body = unique_body("marker");
  Session* session = open_session("dev2", user_of("dev2"), token("dev2", device_key("dev2"), now() + 600));
  mosquitto_publish(session->client, nullptr, "devices/dev2/messages/events/", static_cast<int>(body.size()),
                    body.data(), 1, false);
  wait_for(*session, [](const Session& s) { return s.acked; });
  close_session(session);
  const std::string out = watch_until(body);
  EXPECT_TRUE(has_line(out, "dev2 {} " + body)) << out;
  return out;
}

struct AdmissionCase : harness::Row {
  std::string client_id;
  std::string user;
  std::string token_device;   // DeviceId the token is made for
  std::string key_device;     // whose key signs it
  long long lifetime;         // seconds from now to expiry
  std::string password = {};  // used instead of a token when not empty
  bool forge = false;         // change one character of the signature
  int connack = 5;
  std::string (*edit)(const std::string& token) = nullptr;  // what a careless peer makes of the token
};

// The token with the text of one field replaced: field("sig", "%4" + sig) and the like.
std::string with_field(const std::string& token, const std::string& name, const std::string& value) {
  const std::size_t start = token.find(name + "=") + name.size() + 1;
  const std::size_t end = token.find('&', start);
  return token.substr(0, start) + value + (end == std::string::npos ? "" : token.substr(end));
}
std::string field_of(const std::string& token, const std::string& name) {
  const std::size_t start = token.find(name + "=") + name.size() + 1;
  return token.substr(start, token.find('&', start) - start);
}

class Admission : public ::testing::TestWithParam<AdmissionCase> {};

TEST_P(Admission, ConnackAsExpected) {
  const AdmissionCase& row = GetParam();
  std::string password = row.password;
  if (password.empty()) {
    password = token(row.token_device, device_key(row.key_device), now() + row.lifetime);
    if (row.forge) {
      const std::size_t at = password.find("sig=") + 4;
      password[at] = password[at] == 'A' ? 'B' : 'A';
    }
    if (row.edit) password = row.edit(password);
  }
  Session* session = open_session(row.client_id, row.user, password);
  EXPECT_EQ(session->connack, row.connack);
  close_session(session);
}

const std::string monitor_password_placeholder = "not the monitor password";

INSTANTIATE_TEST_SUITE_P(
    Hub, Admission,
    ::testing::Values(
        AdmissionCase{"valid_token", "dev1", user_of("dev1"), "dev1", "dev1", 600, {}, false, 0},
        AdmissionCase{
            "older_api_version", "dev1", "localhost/dev1/?api-version=2018-06-30", "dev1", "dev1", 600, {}, false, 0},
        AdmissionCase{"extra_query_parameters",
                      "dev1",
                      "localhost/dev1/?api-version=2020-09-30&DeviceClientType=some-client%2F1.2.3%20(linux)"
                      "&model-id=dtmi%3Acom%3Aexample%3AThermostat%3B1",
                      "dev1",
                      "dev1",
                      600,
                      {},
                      false,
                      0},
        AdmissionCase{"extra_parameter_before_version",
                      "dev1",
                      "localhost/dev1/?DeviceClientType=x&api-version=2021-04-12",
                      "dev1",
                      "dev1",
                      600,
                      {},
                      false,
                      0},
        AdmissionCase{"sdk_api_version",
                      "dev1",
                      "localhost/dev1/?api-version=2019-10-01&DeviceClientType=x",
                      "dev1",
                      "dev1",
                      600,
                      {},
                      false,
                      0},
        AdmissionCase{"preview_api_version",
                      "dev1",
                      "localhost/dev1/?api-version=2020-09-30-preview",
                      "dev1",
                      "dev1",
                      600,
                      {},
                      false,
                      0},
        AdmissionCase{"unknown_api_version", "dev1", "localhost/dev1/?api-version=2099-01-01", "dev1", "dev1", 600},
        AdmissionCase{"api_version_not_a_date", "dev1", "localhost/dev1/?api-version=2021-13-01", "dev1", "dev1", 600},
        AdmissionCase{"no_api_version", "dev1", "localhost/dev1/?DeviceClientType=x", "dev1", "dev1", 600},
        AdmissionCase{"api_version_twice", "dev1", "localhost/dev1/?api-version=2021-04-12&api-version=2099-01-01",
                      "dev1", "dev1", 600},
        AdmissionCase{"malformed_parameter", "dev1", "localhost/dev1/?api-version=2021-04-12&novalue", "dev1", "dev1",
                      600},
        AdmissionCase{"no_query", "dev1", "localhost/dev1/", "dev1", "dev1", 600},
        AdmissionCase{"forged_signature", "dev1", user_of("dev1"), "dev1", "dev1", 600, {}, true},
        AdmissionCase{"expired_token", "dev1", user_of("dev1"), "dev1", "dev1", -60},
        AdmissionCase{"user_name_of_other_device", "dev1", user_of("dev2"), "dev1", "dev1", 600},
        AdmissionCase{"user_name_of_other_host", "dev1", "otherhost/dev1/?api-version=2021-04-12", "dev1", "dev1", 600},
        AdmissionCase{"client_id_of_other_device", "dev2", user_of("dev1"), "dev1", "dev1", 600},
        AdmissionCase{"signed_with_other_devices_key", "dev1", user_of("dev1"), "dev1", "dev2", 600},
        AdmissionCase{"token_for_other_device", "dev1", user_of("dev1"), "dev2", "dev1", 600},
        AdmissionCase{"unknown_device", "ghost", user_of("ghost"), "ghost", "dev1", 600},
        AdmissionCase{"disabled_device", "devoff", user_of("devoff"), "devoff", "devoff", 600},
        AdmissionCase{"password_not_a_token", "dev1", user_of("dev1"), "", "", 0, "SharedAccessSignature nonsense"},
        AdmissionCase{"monitor_with_wrong_password", "mon", "hubsim-monitor", "", "", 0, monitor_password_placeholder},
        // User names and tokens as a careless or hostile peer sends them.
        AdmissionCase{"trailing_ampersand_in_user_name", "dev1", user_of("dev1") + "&", "dev1", "dev1", 600},
        AdmissionCase{"api_version_in_capitals", "dev1", "localhost/dev1/?API-VERSION=2021-04-12", "dev1", "dev1", 600},
        AdmissionCase{"empty_api_version", "dev1", "localhost/dev1/?api-version=", "dev1", "dev1", 600},
        AdmissionCase{"parameter_without_a_name", "dev1", "localhost/dev1/?api-version=2021-04-12&=x", "dev1", "dev1",
                      600},
        AdmissionCase{"parameter_with_an_empty_value", "dev1", "localhost/dev1/?api-version=2021-04-12&x=", "dev1",
                      "dev1", 600, {}, false, 0},
        AdmissionCase{"key_name_field_is_ignored", "dev1", user_of("dev1"), "dev1", "dev1", 600, {}, false, 0,
                      [](const std::string& t) { return t + "&skn=anything"; }},
        AdmissionCase{"token_with_trailing_ampersand", "dev1", user_of("dev1"), "dev1", "dev1", 600, {}, false, 5,
                      [](const std::string& t) { return t + "&"; }},
        AdmissionCase{"expiry_given_twice", "dev1", user_of("dev1"), "dev1", "dev1", 600, {}, false, 5,
                      [](const std::string& t) { return t + "&se=" + field_of(t, "se"); }},
        AdmissionCase{"signature_given_twice", "dev1", user_of("dev1"), "dev1", "dev1", 600, {}, false, 5,
                      [](const std::string& t) { return t + "&sig=" + field_of(t, "sig"); }},
        AdmissionCase{"field_name_in_capitals", "dev1", user_of("dev1"), "dev1", "dev1", 600, {}, false, 5,
                      [](const std::string& t) { return std::string(t).replace(t.find("&se="), 4, "&SE="); }},
        AdmissionCase{"empty_expiry", "dev1", user_of("dev1"), "dev1", "dev1", 600, {}, false, 5,
                      [](const std::string& t) { return with_field(t, "se", ""); }},
        AdmissionCase{"expiry_with_a_sign", "dev1", user_of("dev1"), "dev1", "dev1", 600, {}, false, 5,
                      [](const std::string& t) { return with_field(t, "se", "+" + field_of(t, "se")); }},
        // Escapes in the one field the hub ignores (the key name), so that only their decoding decides.
        AdmissionCase{"escape_cut_short_at_the_end", "dev1", user_of("dev1"), "dev1", "dev1", 600, {}, false, 5,
                      [](const std::string& t) { return t + "&skn=%4"; }},
        AdmissionCase{"percent_at_the_end", "dev1", user_of("dev1"), "dev1", "dev1", 600, {}, false, 5,
                      [](const std::string& t) { return t + "&skn=a%"; }},
        AdmissionCase{"escape_that_is_not_hex", "dev1", user_of("dev1"), "dev1", "dev1", 600, {}, false, 5,
                      [](const std::string& t) { return t + "&skn=%zz"; }},
        AdmissionCase{"escape_half_hex", "dev1", user_of("dev1"), "dev1", "dev1", 600, {}, false, 5,
                      [](const std::string& t) { return t + "&skn=%4g"; }},
        AdmissionCase{"good_escapes_at_the_end", "dev1", user_of("dev1"), "dev1", "dev1", 600, {}, false, 0,
                      [](const std::string& t) { return t + "&skn=%41%7a%7E"; }},
        // The signature last: its "%3D" (Base64 padding) is an escape that ends the text.
        AdmissionCase{"escape_right_at_the_end", "dev1", user_of("dev1"), "dev1", "dev1", 600, {}, false, 0,
                      [](const std::string& t) {
                        const std::string sig = field_of(t, "sig");
                        std::string rest = t;
                        rest.erase(rest.find("&sig="), 5 + sig.size());
                        return rest + "&sig=" + sig;
                      }}),
    harness::RowName());

struct PublishCase : harness::Row {
  std::string topic;
  int qos;
  bool delivered;  // acknowledged and shown by the monitor; otherwise the hub drops the connection
  std::string shown_properties = {};
  nlohmann::json json_properties = nlohmann::json::object();
  nlohmann::json json_system_properties = nlohmann::json::object();
};

class Publishing : public ::testing::TestWithParam<PublishCase> {};

TEST_P(Publishing, OnlyOwnTelemetryIsAccepted) {
  const PublishCase& row = GetParam();
  Session* session = open_session("dev1", user_of("dev1"), token("dev1", device_key("dev1"), now() + 600));
  ASSERT_EQ(session->connack, 0);
  const std::string body = unique_body(row.name);
  mosquitto_publish(session->client, nullptr, row.topic.c_str(), static_cast<int>(body.size()), body.data(), row.qos,
                    false);
  wait_for(*session, [](const Session& s) { return s.acked; });
  EXPECT_EQ(session->acked, row.delivered);
  EXPECT_EQ(session->disconnected, !row.delivered);
  close_session(session);
  const std::string out = row.delivered ? watch_until(body) : watch_after_marker();
  if (row.delivered) {
    EXPECT_TRUE(has_line(out, "dev1 " + row.shown_properties + " " + body)) << out;
    EXPECT_EQ(json_message(body)["applicationProperties"], row.json_properties) << read_file(hub->json_output);
    EXPECT_EQ(json_message(body)["systemProperties"], row.json_system_properties) << read_file(hub->json_output);
  } else {
    EXPECT_EQ(out.find(body), std::string::npos) << out;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Hub, Publishing,
    ::testing::Values(PublishCase{"own_telemetry_with_property",
                                  "devices/dev1/messages/events/property_key=property_value",
                                  1,
                                  true,
                                  R"({"property_key": "property_value"})",
                                  {{"property_key", "property_value"}}},
                      PublishCase{"own_telemetry_without_property", "devices/dev1/messages/events/", 1, true, "{}"},
                      PublishCase{"own_telemetry_qos0",
                                  "devices/dev1/messages/events/a=1&b=%20x",
                                  0,
                                  true,
                                  R"({"a": "1", "b": " x"})",
                                  {{"a", "1"}, {"b", " x"}}},
                      PublishCase{"encoded_properties",
                                  "devices/dev1/messages/events/k%20ey=value%20with%20space&c=%26%3D%25&e=",
                                  1,
                                  true,
                                  R"({"k ey": "value with space", "c": "&=%", "e": ""})",
                                  {{"k ey", "value with space"}, {"c", "&=%"}, {"e", ""}}},
                      PublishCase{"properties_with_quotes_and_line_ends",
                                  "devices/dev1/messages/events/q=%22x%22%5C&n=a%0D%0Ab",
                                  1,
                                  true,
                                  R"({"q": "\"x\"\\", "n": "a\r\nb"})",
                                  {{"q", "\"x\"\\"}, {"n", "a\r\nb"}}},
                      PublishCase{"utf8_property",
                                  "devices/dev1/messages/events/t=%C2%B0C",
                                  1,
                                  true,
                                  "{\"t\": \"\u00B0C\"}",
                                  {{"t", "\u00B0C"}}},
                      PublishCase{"system_properties_apart",
                                  "devices/dev1/messages/events/%24.ct=application%2Fjson&%24.ce=utf-8&a=1"
                                  "&%24.mid=m-1&%24.cid=c%201&%24.uid=u&%24.to=%2Fx&%24.exp=2030-01-01T00%3A00%3A00Z"
                                  "&%24.ctime=2026-01-01T00%3A00%3A00Z&%24.unknown=v",
                                  1,
                                  true,
                                  R"(["contentType": "application/json", "contentEncoding": "utf-8", )"
                                  R"("messageId": "m-1", "correlationId": "c 1", "userId": "u", "to": "/x", )"
                                  R"("absoluteExpiryTime": "2030-01-01T00:00:00Z", )"
                                  R"("creationTimeUtc": "2026-01-01T00:00:00Z"] {"a": "1", "$.unknown": "v"})",
                                  {{"a", "1"}, {"$.unknown", "v"}},
                                  {{"contentType", "application/json"},
                                   {"contentEncoding", "utf-8"},
                                   {"messageId", "m-1"},
                                   {"correlationId", "c 1"},
                                   {"userId", "u"},
                                   {"to", "/x"},
                                   {"absoluteExpiryTime", "2030-01-01T00:00:00Z"},
                                   {"creationTimeUtc", "2026-01-01T00:00:00Z"}}},
                      PublishCase{"system_property_unencoded_and_escaped",
                                  "devices/dev1/messages/events/$.ct=text%2Fplain%0A%22x%22",
                                  1,
                                  true,
                                  R"(["contentType": "text/plain\n\"x\""] {})",
                                  nlohmann::json::object(),
                                  {{"contentType", "text/plain\n\"x\""}}},
                      // Malformed escapes are shown as sent; a name given twice keeps its last value in
                      // JSON; names differ by case; empty pairs and a trailing '&' are nothing.
                      PublishCase{"careless_property_list",
                                  "devices/dev1/messages/events/a=%4&b=%zz&c=%&d=1&d=2&D=3&flag&&e=&g=%41",
                                  1,
                                  true,
                                  R"({"a": "%4", "b": "%zz", "c": "%", "d": "1", "d": "2", "D": "3", "flag": "", )"
                                  R"("e": "", "g": "A"})",
                                  {{"a", "%4"}, {"b", "%zz"}, {"c", "%"}, {"d", "2"}, {"D", "3"}, {"flag", ""},
                                   {"e", ""}, {"g", "A"}}},
                      PublishCase{"trailing_ampersand",
                                  "devices/dev1/messages/events/k=v&",
                                  1,
                                  true,
                                  R"({"k": "v"})",
                                  {{"k", "v"}}},
                      PublishCase{"other_devices_topic", "devices/dev2/messages/events/", 1, false},
                      PublishCase{"deeper_topic", "devices/dev1/messages/events/a/b", 1, false},
                      PublishCase{"other_topic", "devices/dev1/twin", 1, false},
                      PublishCase{"qos2", "devices/dev1/messages/events/", 2, false}),
    harness::RowName());

TEST(Hub, MonitorCannotPublish) {
  Session* session = open_session("mon", "hubsim-monitor", read_file(hub->path("monitor.password")).substr(0, 48));
  ASSERT_EQ(session->connack, 0);
  const std::string body = unique_body("from monitor");
  mosquitto_publish(session->client, nullptr, "devices/dev1/messages/events/", static_cast<int>(body.size()),
                    body.data(), 1, false);
  wait_for(*session, [](const Session& s) { return s.acked; });
  close_session(session);
  EXPECT_EQ(watch_after_marker().find(body), std::string::npos);
}

TEST(Hub, ConnectionIsClosedWhenItsTokenExpires) {
  Session* session = open_session("dev1", user_of("dev1"), token("dev1", device_key("dev1"), now() + 4));
  ASSERT_EQ(session->connack, 0);
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (!session->disconnected && std::chrono::steady_clock::now() < deadline) {
    if (mosquitto_loop(session->client, 200, 1) != MOSQ_ERR_SUCCESS) session->disconnected = true;
  }
  EXPECT_TRUE(session->disconnected);
  close_session(session);
}

TEST(Hub, AddDevicePrintsConnectionStringAndRefusesBadId) {
  const std::string line = hub->add_device("new-device.1");
  EXPECT_TRUE(line.starts_with("HostName=localhost;DeviceId=new-device.1;SharedAccessKey=")) << line;
  EXPECT_EQ(device_key("dev1").size(), 44u);  // 32 bytes in Base64
  EXPECT_NE(shell(hubsim_script("add-device.sh") + " " + hub->state() + " 'a/b' >/dev/null 2>&1; echo $?"), "0");
  // (The ids, not the text: a Base64 key may hold "a/b" too.)
  EXPECT_FALSE(nlohmann::json::parse(read_file(hub->path("registry.json")))["devices"].contains("a/b"));
}

// The CONNACK code a login of this device with a fresh token gets.
int connack_of(const std::string& id, const std::string& key) {
  Session* session = open_session(id, user_of(id), token(id, key, now() + 600));
  const int connack = session->connack;
  close_session(session);
  return connack;
}

TEST(Hub, SetDeviceEnabledKeepsADeviceOutAndLetsItInAgainWithItsKey) {
  const std::string key = key_of(hub->add_device("devback"));
  EXPECT_EQ(connack_of("devback", key), 0);
  hub->set_device_enabled("devback", false);
  EXPECT_EQ(connack_of("devback", key), 5);
  hub->set_device_enabled("devback", true);
  EXPECT_EQ(connack_of("devback", key), 0);
  // A device that is not registered, or a value other than true or false, is refused and the
  // registry stays as it was.
  const std::string registry = read_file(hub->path("registry.json"));
  const std::string script = hubsim_script("set-device-enabled.sh") + " " + hub->state();
  const std::string unknown = shell(script + " ghost false 2>&1; echo \"status $?\"");
  EXPECT_NE(unknown.find("no device ghost in the registry"), std::string::npos) << unknown;
  EXPECT_TRUE(unknown.ends_with("\nstatus 1")) << unknown;
  EXPECT_EQ(shell(script + " devback maybe 2>&1; echo \"status $?\""),
            "set-device-enabled.sh: 'maybe' is neither true nor false\nstatus 1");
  EXPECT_EQ(read_file(hub->path("registry.json")), registry);
  EXPECT_FALSE(std::ifstream(hub->path("registry.json.new"))) << "a half-made registry is left behind";
}

// A device id is 1 to 128 characters: the scripts take exactly 128 and refuse 129 (and the empty
// id), leaving the registry as it was; the hub admits the device of 128.
TEST(Hub, DeviceIdsUpToTheirLimitAreRegisteredAndAdmitted) {
  const std::string id128(128, 'L');
  const std::string key = key_of(hub->add_device(id128));
  EXPECT_EQ(connack_of(id128, key), 0);
  const std::string registry = read_file(hub->path("registry.json"));
  for (const std::string& id : {std::string(129, 'L'), std::string()}) {
    for (const std::string script : {"add-device.sh", "set-device-enabled.sh"}) {
      const std::string last = script == "add-device.sh" ? "" : " false";
      const std::string command = hubsim_script(script) + " " + hub->state() + " '" + id + "'" + last;
      EXPECT_EQ(shell(command + " 2>&1 >/dev/null; echo \"status $?\""),
                script + ": '" + id + "' is not a valid device id\nstatus 1");
    }
  }
  EXPECT_EQ(read_file(hub->path("registry.json")), registry);
  hub->set_device_enabled(id128, false);
  EXPECT_EQ(connack_of(id128, key), 5);
}

// The registry file changes under the running hub: each login reads it as it is then.
// A registry the hub cannot read admits nobody; made readable again (which changes neither its
// contents nor its modification time), it is read at the next login.
TEST(Hub, RegistryMadeReadableAgainIsReadAtTheNextLogin) {
  if (geteuid() == 0) GTEST_SKIP() << "root reads the registry whatever its mode";
  const std::string path = hub->path("registry.json");
  const std::string key = device_key("dev1");
  ASSERT_EQ(chmod(path.c_str(), 0), 0);
  EXPECT_EQ(connack_of("dev1", key), 5) << "unreadable";
  ASSERT_EQ(chmod(path.c_str(), 0600), 0);
  EXPECT_EQ(connack_of("dev1", key), 0) << "readable again";
}

TEST(Hub, RegistryRemovedBrokenOrReplacedIsReadAtTheNextLogin) {
  const std::string path = hub->path("registry.json");
  const std::string saved = read_file(path);
  const std::string key = device_key("dev1");
  ASSERT_EQ(connack_of("dev1", key), 0);
  ASSERT_EQ(std::rename(path.c_str(), (path + ".away").c_str()), 0);
  EXPECT_EQ(connack_of("dev1", key), 5) << "removed";
  ASSERT_EQ(std::rename((path + ".away").c_str(), path.c_str()), 0);
  EXPECT_EQ(connack_of("dev1", key), 0) << "back in place";
  // Written over in place with a broken text of the same size.
  std::ofstream(path, std::ios::trunc) << std::string(saved.size(), '{');
  EXPECT_EQ(connack_of("dev1", key), 5) << "broken";
  // Replaced by a registry in which dev1 is disabled, then by the old one (a new file each time,
  // as the scripts do).
  nlohmann::json disabled = nlohmann::json::parse(saved);
  disabled["devices"]["dev1"]["enabled"] = false;
  std::ofstream(path + ".new") << disabled.dump();
  ASSERT_EQ(std::rename((path + ".new").c_str(), path.c_str()), 0);
  EXPECT_EQ(connack_of("dev1", key), 5) << "replaced, dev1 disabled";
  std::ofstream(path + ".new") << saved;
  ASSERT_EQ(std::rename((path + ".new").c_str(), path.c_str()), 0);
  EXPECT_EQ(connack_of("dev1", key), 0) << "replaced by the old one";
  EXPECT_EQ(read_file(path), saved);
}

// Publishes one message as dev1 and reports whether the hub acknowledged it and whether it closed
// the connection.
struct Published {
  bool acked;
  bool disconnected;
};

Published publish_as(const std::string& id, const std::string& key, const std::string& topic, const std::string& body,
                     bool retain = false) {
  Session* session = open_session(id, user_of(id), token(id, key, now() + 600));
  EXPECT_EQ(session->connack, 0);
  mosquitto_publish(session->client, nullptr, topic.c_str(), static_cast<int>(body.size()), body.data(), 1, retain);
  wait_for(*session, [](const Session& s) { return s.acked; });
  const Published result{session->acked, session->disconnected};
  close_session(session);
  return result;
}

Published publish_as_dev1(const std::string& topic, const std::string& body, bool retain = false) {
  return publish_as("dev1", device_key("dev1"), topic, body, retain);
}

// ---- The monitor: one line per message, whatever the message holds ----

struct ShownCase : harness::Row {
  std::string body;            // sent after a unique prefix
  std::string shown;           // how the text monitor shows it
  std::string json_body = {};  // the body in the JSON form, when not the body itself
};

class MonitorLine : public ::testing::TestWithParam<ShownCase> {};

TEST_P(MonitorLine, BodyCannotMakeALineOfItsOwn) {
  const ShownCase& row = GetParam();
  const std::string prefix = unique_body(row.name);
  ASSERT_TRUE(publish_as_dev1("devices/dev1/messages/events/", prefix + row.body).acked);
  const std::string out = watch_until(prefix + row.shown);
  EXPECT_TRUE(has_line(out, "dev1 {} " + prefix + row.shown)) << out;
  EXPECT_FALSE(("\n" + out).find("\ndev2 {} forged") != std::string::npos) << out;
  EXPECT_EQ(count_of(out, prefix), 1u) << out;
  const nlohmann::json message = json_message(prefix);
  EXPECT_EQ(message["deviceId"], "dev1");
  EXPECT_EQ(message["body"], prefix + (row.json_body.empty() ? row.body : row.json_body));
  const std::string json_out = read_file(hub->json_output);
  std::istringstream lines(json_out);
  for (std::string line; std::getline(lines, line);) {
    EXPECT_TRUE(nlohmann::json::parse(line, nullptr, false).is_object()) << line;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Hub, MonitorLine,
    ::testing::Values(ShownCase{"line_feed", "\ndev2 {} forged", "\\ndev2 {} forged"},
                      ShownCase{"carriage_return", "\rdev2 {} forged", "\\rdev2 {} forged"},
                      ShownCase{"crlf_and_tab", "\t\r\ndev2 {} forged", "\\t\\r\\ndev2 {} forged"},
                      ShownCase{"other_controls", std::string("\x0b\x0c\x1b[2K\x7f\0", 8) + "dev2 {} forged",
                                "\\x0B\\x0C\\x1B[2K\\x7F\\x00dev2 {} forged"},
                      ShownCase{"unicode_line_ends", "\u2028dev2 {} forged\u2029\u0085",
                                "\\u2028dev2 {} forged\\u2029\\u0085"},
                      ShownCase{"backslash_stays_distinct", "\\n", "\\\\n"},
                      ShownCase{"not_utf8", "\xff\xc3(", "\\xFF\\xC3(", "\ufffd\ufffd("},
                      ShownCase{"plain_utf8_kept", "Gr\u00fc\u00dfe \u2603", "Gr\u00fc\u00dfe \u2603"}),
    harness::RowName());

TEST(Hub, JsonMonitorGivesDeviceDecodedPropertiesBodyAndTimeReceived) {
  const std::string mark = unique_body("json");
  const std::string body = mark + " \"quoted\"\nsecond line";
  const auto sent = std::chrono::system_clock::now();
  ASSERT_TRUE(publish_as_dev1("devices/dev1/messages/events/unit=%C2%B0C&note=a%26b", body).acked);
  const nlohmann::json message = json_message(mark);
  EXPECT_EQ(message["deviceId"], "dev1");
  EXPECT_EQ(message["applicationProperties"], (nlohmann::json{{"unit", "\u00b0C"}, {"note", "a&b"}}));
  EXPECT_EQ(message["body"], body);
  // An ISO 8601 UTC time, no earlier than the publish (to the second) and not in the future.
  const std::string received = message.value("receivedTime", "");
  std::tm parts{};
  const char* rest = strptime(received.c_str(), "%Y-%m-%dT%H:%M:%S", &parts);
  ASSERT_NE(rest, nullptr) << received;
  EXPECT_TRUE(std::string(rest).size() == 5 && rest[0] == '.' && rest[4] == 'Z') << received;
  const auto at = std::chrono::system_clock::from_time_t(timegm(&parts));
  EXPECT_GE(at, std::chrono::floor<std::chrono::seconds>(sent)) << received;
  EXPECT_LE(at, std::chrono::system_clock::now()) << received;
}

// ---- Limits of the cloud hub ----

struct SizeCase : harness::Row {
  std::string properties;
  std::size_t body_size;
  bool delivered;
};

class MessageSize : public ::testing::TestWithParam<SizeCase> {};

TEST_P(MessageSize, MessagesOver256KBCloseTheConnection) {
  const SizeCase& row = GetParam();
  const std::string mark = unique_body(row.name);
  std::string body = mark + " ";
  body.resize(row.body_size, 'x');
  // A device of the row's own: the log writes the first of each device's refusals in full.
  const std::string id = "size-" + row.name;
  const Published result =
      publish_as(id, key_of(hub->add_device(id)), "devices/" + id + "/messages/events/" + row.properties, body);
  EXPECT_EQ(result.acked, row.delivered);
  EXPECT_EQ(result.disconnected, !row.delivered);
  const std::string out = row.delivered ? watch_until(body) : watch_after_marker();
  EXPECT_EQ(out.find(mark) != std::string::npos, row.delivered);
  const std::string closed = "device '" + id + "' sent a message of " +
                             std::to_string(row.body_size + row.properties.size()) +
                             " bytes (over 262144); disconnecting";
  const std::string log = row.delivered ? read_file(hub->path("broker.log")) : hub->log_with(closed);
  EXPECT_EQ(log.find(closed) != std::string::npos, !row.delivered) << log;
}

INSTANTIATE_TEST_SUITE_P(Hub, MessageSize,
                         ::testing::Values(SizeCase{"exactly_256_kb", "", 256 * 1024, true},
                                           SizeCase{"one_byte_over", "", 256 * 1024 + 1, false},
                                           SizeCase{"properties_count_too", "k=v", 256 * 1024 - 2, false},
                                           SizeCase{"body_300_kb", "", 300 * 1024, false}),
                         harness::RowName());

// A retained message is sent either as a PUBLISH or as the will the broker publishes for the device.
struct RetainedCase : harness::Row {
  bool as_will;
};

class Retained : public ::testing::TestWithParam<RetainedCase> {};

TEST_P(Retained, MessageIsPassedOnOnceAndNotReplayed) {
  const bool as_will = GetParam().as_will;
  const std::string body = unique_body(as_will ? "retained-will" : "retained");
  const std::string topic = "devices/dev1/messages/events/a=1";
  if (as_will) {
    Session* session = open_session("dev1", user_of("dev1"), token("dev1", device_key("dev1"), now() + 600),
                                    "localhost", Will{topic, body});
    ASSERT_EQ(session->connack, 0);
    shutdown(mosquitto_socket(session->client), SHUT_RDWR);  // dropped, not closed: the will goes out
    close_session(session);
  } else {
    ASSERT_TRUE(publish_as_dev1(topic, body, true).acked);
  }
  const std::string out = watch_until(body);
  EXPECT_TRUE(has_line(out, "dev1 {\"a\": \"1\", \"mqtt-retain\": \"true\"} " + body)) << out;
  EXPECT_EQ(json_message(body)["applicationProperties"], (nlohmann::json{{"a", "1"}, {"mqtt-retain", "true"}}));
  const std::string late_output = hub->watch("watch-late-" + GetParam().name + ".out");
  watch_after_marker();
  const std::string late = output_once_it_holds(late_output, "marker");
  EXPECT_EQ(late.find(body), std::string::npos) << late;
  EXPECT_EQ(count_of(read_file(hub->watch_output), body), 1u);
}

INSTANTIATE_TEST_SUITE_P(Hub, Retained, ::testing::Values(RetainedCase{"publish", false}, RetainedCase{"will", true}),
                         harness::RowName());

// ---- Addresses ----

struct LoopbackCase : harness::Row {
  std::string host;
};

class Loopback : public ::testing::TestWithParam<LoopbackCase> {};

TEST_P(Loopback, HubListensAndItsCertificateNamesTheAddress) {
  const std::string& host = GetParam().host;
  Session* session = open_session("dev1", user_of("dev1"), token("dev1", device_key("dev1"), now() + 600), host);
  EXPECT_EQ(session->connack, 0) << host;
  close_session(session);
}

INSTANTIATE_TEST_SUITE_P(Hub, Loopback,
                         ::testing::Values(LoopbackCase{"localhost", "localhost"}, LoopbackCase{"ipv4", "127.0.0.1"},
                                           LoopbackCase{"ipv6", "::1"}),
                         harness::RowName());

// ---- State folder ----

struct StateCase : harness::Row {
  void (*prepare)(const std::string& folder);
  std::string refusal;  // in start.sh's message
};

class StateFolder : public ::testing::TestWithParam<StateCase> {};

TEST_P(StateFolder, UnsafeFolderIsRefused) {
  const StateCase& row = GetParam();
  if (row.name == "other_owner" && geteuid() != 0) GTEST_SKIP() << "only root can give a folder to another user";
  const std::string folder = shell("mktemp -d");
  const std::string target = folder + "-target";
  std::ofstream(target) << "untouched\n";
  row.prepare(folder);
  const std::string said = shell(hubsim_script("start.sh") + " " + folder + " 2>&1; echo \"status $?\"");
  EXPECT_NE(said.find(row.refusal), std::string::npos) << said;
  EXPECT_TRUE(said.ends_with("status 1")) << said;
  EXPECT_EQ(read_file(target), "untouched\n");
  EXPECT_FALSE(std::ifstream(folder + "/mosquitto.conf")) << "start.sh went on";
  shell("rm -rf " + folder + " " + target);
}

INSTANTIATE_TEST_SUITE_P(
    Hub, StateFolder,
    ::testing::Values(StateCase{"other_owner",
                                [](const std::string& f) { EXPECT_EQ(chown(f.c_str(), 65534, 65534), 0); },
                                "belongs to another user"},
                      StateCase{"group_writable", [](const std::string& f) { chmod(f.c_str(), 0770); },
                                "writable by group or others"},
                      StateCase{"others_writable", [](const std::string& f) { chmod(f.c_str(), 0703); },
                                "writable by group or others"},
                      StateCase{"registry_is_a_link",
                                [](const std::string& f) {
                                  EXPECT_EQ(symlink((f + "-target").c_str(), (f + "/registry.json").c_str()), 0);
                                },
                                "is a symbolic link"},
                      StateCase{"server_key_is_a_link",
                                [](const std::string& f) {
                                  EXPECT_EQ(symlink((f + "-target").c_str(), (f + "/server.key").c_str()), 0);
                                },
                                "is a symbolic link"}),
    harness::RowName());

// ---- Secrets stay off command lines ----

// Every form in which a device key or a signature made from it could show on a command line: the
// key (or its start) in Base64 or hex, the start of the signature.
std::vector<std::string> secret_forms(const std::string& key, const std::string& password) {
  std::vector<std::string> forms = {key.substr(0, 16)};
  setenv("HUBSIM_TEST_KEY", key.c_str(), 1);
  forms.push_back(shell("printf '%s' \"$HUBSIM_TEST_KEY\" | base64 -d | od -An -v -tx1 | tr -d ' \\n'").substr(0, 16));
  unsetenv("HUBSIM_TEST_KEY");
  const std::string signature = hubtest::signature_of(password);
  forms.push_back(signature.substr(0, 16));
  forms.push_back(hubtest::percent_decoded(signature).substr(0, 16));  // Base64 as signed
  return forms;
}

TEST(Hub, NoSecretInAnyProcessArguments) {
  hubtest::ProcessArguments arguments;
  std::vector<std::string> secrets = {read_file(hub->path("monitor.password")).substr(0, 48)};
  const auto saw_in = [](const std::set<std::string>& lines, const std::string& part) {
    return std::any_of(lines.begin(), lines.end(),
                       [&](const std::string& line) { return line.find(part) != std::string::npos; });
  };
  // Devices are registered and signed for until the sampling has caught the short-lived commands
  // the scripts run (on a busy machine /proc is slow to walk, and a sample can miss them).
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  for (int i = 0; i < 8 || ((!saw_in(arguments.seen(), "openssl dgst") ||
                             !saw_in(arguments.seen(), "jq --arg id secret-")) &&
                            i < 200 && std::chrono::steady_clock::now() < deadline);
       ++i) {
    const std::string id = "secret-" + std::to_string(i);
    const std::string connection_string = hub->add_device(id);
    const std::string key = key_of(connection_string);
    const std::string password = token(id, key, now() + 600);
    for (const std::string& form : secret_forms(key, password)) secrets.push_back(form);
  }
  hub->watch("watch-secret.out", "--json");
  publish_as_dev1("devices/dev1/messages/events/", unique_body("secret check"));
  arguments.stop();
  const std::set<std::string> seen = arguments.seen();
  // The sampling saw the short-lived commands the scripts run, so it would have seen a secret in them.
  const auto saw = [&](const std::string& part) { return saw_in(seen, part); };
  EXPECT_TRUE(saw("openssl dgst")) << "the sampling missed the signing";
  // add-device.sh's jq, the one process that holds a new key (in its environment).
  EXPECT_TRUE(saw("jq --arg id secret-")) << "the sampling missed the registry update";
  EXPECT_TRUE(saw("hubsim-monitor")) << "the sampling missed the monitor";
  for (const std::string& line : seen) {
    for (const std::string& secret : secrets) {
      EXPECT_EQ(line.find(secret), std::string::npos) << "a secret in the arguments of: " << line;
    }
  }
}

}  // namespace
