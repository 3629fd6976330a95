// The local hub admits a device only with a valid, unexpired signature for its own identity, lets it
// publish only its own telemetry, and shows what it receives on the monitor; it keeps the cloud
// hub's limits, keeps secrets off command lines and refuses an unsafe state folder. Started for a
// class, it keeps its options, its CA and its names from start to start, and add-class.sh gives
// each device of a roster a connection file.
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <mosquitto.h>
#include <netinet/in.h>
#include <nlohmann/json.hpp>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include "local_hub.h"
#include "process.h"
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

// Where a session connects and what it trusts.
struct Peer {
  std::string ca_file;
  std::string address = "localhost";
  // The certificate must name the address (a name no resolver knows is checked apart, see
  // certificate_valid_for); the CA is checked either way.
  bool check_name = true;
};

Session* connect_session(const Peer& peer, const std::string& client_id, const std::string& user,
                         const std::string& password, const std::optional<Will>& will = std::nullopt) {
  auto* session = new Session;
  session->client = mosquitto_new(client_id.c_str(), true, session);
  mosquitto_int_option(session->client, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V311);
  if (will)
    mosquitto_will_set(session->client, will->topic.c_str(), static_cast<int>(will->body.size()), will->body.data(), 1,
                       true);
  mosquitto_tls_set(session->client, peer.ca_file.c_str(), nullptr, nullptr, nullptr, nullptr);
  if (!peer.check_name) mosquitto_tls_insecure_set(session->client, true);
  mosquitto_username_pw_set(session->client, user.c_str(), password.empty() ? nullptr : password.c_str());
  mosquitto_connect_callback_set(session->client,
                                 [](mosquitto*, void* data, int rc) { static_cast<Session*>(data)->connack = rc; });
  mosquitto_disconnect_callback_set(
      session->client, [](mosquitto*, void* data, int) { static_cast<Session*>(data)->disconnected = true; });
  mosquitto_publish_callback_set(session->client,
                                 [](mosquitto*, void* data, int) { static_cast<Session*>(data)->acked = true; });
  if (mosquitto_connect(session->client, peer.address.c_str(), 8883, 60) != MOSQ_ERR_SUCCESS) {
    session->disconnected = true;
    return session;
  }
  wait_for(*session, [](const Session& s) { return s.connack >= 0; });
  return session;
}

// A session with the program's shared hub.
Session* open_session(const std::string& client_id, const std::string& user, const std::string& password,
                      const std::string& host = "localhost", const std::optional<Will>& will = std::nullopt) {
  return connect_session(Peer{hub->ca_file(), host}, client_id, user, password, will);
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

// stop.sh says what it stopped, and that nothing ran when nothing did.
TEST(Hub, StopSaysWhatItStopped) {
  hubtest::LocalHub own;
  own.start();
  own.watch("watch.out");
  const hubtest::ScriptRun stopped = own.run_script("stop.sh", {});
  EXPECT_EQ(stopped.status, 0) << stopped.err;
  EXPECT_EQ(stopped.out, "stopped the broker and 1 monitor of " + own.state());
  const hubtest::ScriptRun again = own.run_script("stop.sh", {});
  EXPECT_EQ(again.out, "nothing runs in " + own.state());
  own.stop();
}

// remove-device.sh with no hub running removes the device from the folder itself: its entry, its
// twin and its waiting messages; the hub started again refuses it.
TEST(Hub, RemoveDeviceWithNoHubRunningLeavesNothingOfIt) {
  hubtest::LocalHub own;
  own.start();
  own.add_device("gone");
  own.add_device("stays");
  ASSERT_EQ(own.run_script("update-desired.sh", {"gone", R"({"seat": 7})"}).status, 0);
  for (const char* body : {"one", "two"}) ASSERT_EQ(own.run_script("send-c2d.sh", {"gone", body}).status, 0);
  own.stop();
  ASSERT_TRUE(std::filesystem::exists(own.path("twins/gone.json")));
  ASSERT_TRUE(std::filesystem::exists(own.path("c2d/gone.json")));
  const hubtest::ScriptRun removed = own.run_script("remove-device.sh", {"gone"});
  EXPECT_EQ(removed.status, 0) << removed.err;
  EXPECT_EQ(removed.out, "removed device 'gone': its key, its twin and 2 waiting messages; it is refused from now on");
  EXPECT_FALSE(std::filesystem::exists(own.path("twins/gone.json")));
  EXPECT_FALSE(std::filesystem::exists(own.path("c2d/gone.json")));
  const nlohmann::json devices = nlohmann::json::parse(read_file(own.path("registry.json")))["devices"];
  EXPECT_FALSE(devices.contains("gone"));
  EXPECT_TRUE(devices.contains("stays"));
  const hubtest::ScriptRun unknown = own.run_script("remove-device.sh", {"gone"});
  EXPECT_EQ(unknown.status, 1);
  EXPECT_EQ(unknown.err, "remove-device.sh: no device 'gone' is registered");
  own.start();
  EXPECT_EQ(own.run_script("twin.sh", {"gone"}).err, "twin.sh: no device 'gone' is registered");
  own.stop();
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
  // Each change says what it did, in one line.
  const hubtest::ScriptRun disabled = hub->run_script("set-device-enabled.sh", {"devback", "false"});
  EXPECT_EQ(disabled.out, "device 'devback' disabled: its connection, if any, is cut and its logins are refused");
  EXPECT_EQ(disabled.err, "");
  EXPECT_EQ(connack_of("devback", key), 5);
  const hubtest::ScriptRun enabled = hub->run_script("set-device-enabled.sh", {"devback", "true"});
  EXPECT_EQ(enabled.out, "device 'devback' enabled: it may connect again with its key");
  EXPECT_EQ(connack_of("devback", key), 0);
  // A device that is not registered, or a value other than true or false, is refused and the
  // registry stays as it was.
  const std::string registry = read_file(hub->path("registry.json"));
  const std::string script = hubsim_script("set-device-enabled.sh") + " " + hub->state();
  EXPECT_EQ(shell(script + " ghost false 2>&1; echo \"status $?\""),
            "set-device-enabled.sh: no device 'ghost' is registered\nstatus 1");
  EXPECT_EQ(shell(script + " devback maybe 2>&1; echo \"status $?\""),
            "set-device-enabled.sh: 'maybe' is neither true nor false\nstatus 1");
  EXPECT_EQ(read_file(hub->path("registry.json")), registry);
  EXPECT_FALSE(std::ifstream(hub->path("registry.json.new"))) << "a half-made registry is left behind";
}

// --all: the whole class kept out at a lesson's end and let in at the next one's start, in one
// change of the registry, with a line that says how many changed.
TEST(Hub, SetDeviceEnabledAllKeepsTheWholeClassOutAndLetsItIn) {
  hubtest::LocalHub own;
  own.start();
  const auto all = [&own](const char* enabled) {
    return hubtest::run({.argv = {hubsim_script("set-device-enabled.sh"), "--all", own.state(), enabled}}, 60s);
  };
  const hubtest::Finished none = all("false");
  EXPECT_EQ(none.exit_status, 0) << none.err;
  EXPECT_EQ(none.out, "no device is registered in " + own.state() + ": none to disable\n");
  std::map<std::string, std::string> keys;
  for (const char* id : {"s01", "s02", "s03"}) keys[id] = key_of(own.add_device(id));
  own.set_device_enabled("s02", false);

  const hubtest::Finished off = all("false");
  EXPECT_EQ(off.exit_status, 0) << off.err;
  EXPECT_EQ(off.out, "all 3 devices disabled (2 of them were enabled): their connections are cut and their logins "
                     "refused\n");
  // (The hub acts on the registry as for one device: SetDeviceEnabledKeepsADeviceOut... above.)
  const auto enabled_of = [&own](const std::string& id) {
    return nlohmann::json::parse(read_file(own.path("registry.json")))["devices"][id]["enabled"];
  };
  for (const auto& [id, key] : keys) {
    EXPECT_EQ(enabled_of(id), false) << id;
    EXPECT_EQ(key_of(own.add_device(id)), key) << id << ": its key went with it";
  }
  const hubtest::Finished on = all("true");
  EXPECT_EQ(on.out, "all 3 devices enabled (3 of them were disabled): they may connect again with their keys\n");
  for (const auto& [id, key] : keys) EXPECT_EQ(enabled_of(id), true) << id;
  EXPECT_EQ(all("true").out, "all 3 devices enabled (0 of them were disabled): they may connect again with their keys\n");

  const std::string registry = read_file(own.path("registry.json"));
  const hubtest::Finished maybe = all("maybe");
  EXPECT_EQ(maybe.exit_status, 1);
  EXPECT_EQ(maybe.err, "set-device-enabled.sh: 'maybe' is neither true nor false\n");
  const hubtest::Finished extra =
      hubtest::run({.argv = {hubsim_script("set-device-enabled.sh"), "--all", own.state(), "s01", "true"}}, 60s);
  EXPECT_EQ(extra.exit_status, 2);
  EXPECT_TRUE(extra.err.starts_with("usage: hubsim/set-device-enabled.sh STATE_DIR DEVICE_ID true|false")) << extra.err;
  EXPECT_EQ(read_file(own.path("registry.json")), registry);
  own.stop();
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

// ---- The port shim of the hub tests (hub_port_shim.c) ----
// An ordinary user's hub test programs each run on a port of their own with the shim preloaded: a
// socket connected (or bound) to port 8883 goes to the port in HUB_TEST_PORT, and nothing else
// moves. Here a program of the shell's connects to a port under the shim, and the test's own
// listener, on a port the system gave it, shows whether the connection came there.

struct PortShimCase : harness::Row {
  std::optional<std::string> setting;  // HUB_TEST_PORT (PORT: the listener's), or none
  std::string connected_port;          // what the program connects to (PORT: the listener's)
  bool arrives;                        // at the listener
};

class PortShim : public ::testing::TestWithParam<PortShimCase> {};

TEST_P(PortShim, MovesPort8883AloneToTheTestsOwn) {
  const PortShimCase& row = GetParam();
  const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  ASSERT_GE(listener, 0) << std::strerror(errno);
  sockaddr_in where{};
  where.sin_family = AF_INET;
  where.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof where;
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&where), size), 0) << std::strerror(errno);
  ASSERT_EQ(listen(listener, 4), 0) << std::strerror(errno);
  ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr*>(&where), &size), 0);
  const std::string port = std::to_string(ntohs(where.sin_port));
  const auto with_port = [&](std::string text) { return text == "PORT" ? port : text; };

  hubtest::Command command{.argv = {"bash", "-c", "exec 3<>/dev/tcp/127.0.0.1/" + with_port(row.connected_port)},
                           .env = {{"LD_PRELOAD", HUB_PORT_SHIM}}};
  if (row.setting) {
    command.env["HUB_TEST_PORT"] = with_port(*row.setting);
  } else {
    command.unset.push_back("HUB_TEST_PORT");
  }
  const hubtest::Finished run = hubtest::run(command, 30s);
  ASSERT_TRUE(run.exited) << run.err;
  // A connection the program made has been accepted by the system by the time the program ends.
  const int arrived = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  EXPECT_EQ(arrived >= 0, row.arrives) << run.err;
  if (arrived >= 0) close(arrived);
  close(listener);
}

INSTANTIATE_TEST_SUITE_P(
    Hub, PortShim,
    ::testing::Values(PortShimCase{"hub_port_moved", "PORT", "8883", true},
                      PortShimCase{"the_port_itself_reached_as_ever", "PORT", "PORT", true},
                      PortShimCase{"another_port_stays", "PORT", "8884", false},
                      PortShimCase{"no_port_set", std::nullopt, "8883", false},
                      PortShimCase{"setting_beyond_the_ports", "70000", "8883", false},
                      PortShimCase{"setting_not_a_number", "18800x", "8883", false},
                      PortShimCase{"setting_empty", "", "8883", false}),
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


// ---- One hub for a class: start.sh's kept options, its lasting CA, add-class.sh ----
// Each test has a hub of its own (the shared one makes way), with the options it starts it with.

int mode_of(const std::string& path) {
  struct stat status {};
  return stat(path.c_str(), &status) == 0 ? static_cast<int>(status.st_mode & 07777) : -1;
}

// A field of a connection string "HostName=...;DeviceId=...;SharedAccessKey=..." (empty if none).
std::string connection_field(const std::string& connection_string, const std::string& name) {
  for (const std::string& part : hubtest::lines_of(connection_string, ";")) {
    if (part.starts_with(name + "=")) return part.substr(name.size() + 1);
  }
  return "";
}

// The CONNACK code of a device that logs in as its connection string says: its HostName in the
// user name, a token that sas-token.sh signs for it. -1 when no connection was made (TLS refused).
int connack_with(const std::string& connection_string, const Peer& peer) {
  const std::string host = connection_field(connection_string, "HostName");
  const std::string id = connection_field(connection_string, "DeviceId");
  Session* session = connect_session(peer, id, host + "/" + id + "/?api-version=2021-04-12",
                                     hubtest::script_token(connection_string, now() + 600));
  const int connack = session->connack;
  close_session(session);
  return connack;
}

// Whether the certificate the hub shows at 127.0.0.1:8883 is valid, under this CA, for the name
// (a DNS name, or an IP address when `ip`). Checked by openssl's own client, so that a name that
// no resolver knows can be checked too.
bool certificate_valid_for(const std::string& ca_file, const std::string& name, bool ip) {
  const hubtest::Finished run = hubtest::run(
      hubtest::Command{.argv = {"openssl", "s_client", "-connect", "127.0.0.1:8883", "-CAfile", ca_file,
                                "-verify_return_error", "-brief", ip ? "-verify_ip" : "-verify_hostname", name},
                       .errors_with_output = true},
      30s);
  return run.exit_status == 0 && run.out.find("Verification: OK") != std::string::npos;
}

// start.sh run as it is, with these options before the folder: what it printed (both streams) and
// its exit status.
hubtest::Finished run_start(const std::string& folder, const std::vector<std::string>& options) {
  hubtest::use_built_plugin();
  hubtest::Command command{.argv = {hubsim_script("start.sh")}, .errors_with_output = true};
  command.argv.insert(command.argv.end(), options.begin(), options.end());
  command.argv.push_back(folder);
  return hubtest::run(command, 60s);
}

// The lines of the broker configuration that start.sh wrote which start with this text.
std::vector<std::string> config_lines(const hubtest::LocalHub& own, const std::string& start) {
  std::vector<std::string> found;
  for (const std::string& line : hubtest::lines_of(read_file(own.path("mosquitto.conf")))) {
    if (line.starts_with(start)) found.push_back(line.substr(start.size()));
  }
  return found;
}

// One start of a hub in a folder that keeps its options: the options given, and what is in force
// then.
struct OptionsStep {
  std::vector<std::string> options;
  std::string host_names;  // what the plugin is given (plugin_opt_hostname)
  std::string telemetry_limit;
  std::vector<std::string> listeners;
  std::string host_name;  // add-device.sh's HostName
};

TEST(ClassHub, OptionsAreKeptAndReplacedPerKindAndLoopbackOnlyDropsAddressesAndNames) {
  const std::vector<std::string> loopback = {"127.0.0.1", "::1"};
  const std::vector<OptionsStep> steps = {
      {{}, "localhost", "100", loopback, "localhost"},
      {{"--host", "class.example", "--host", "192.0.2.10", "--telemetry-limit", "7"},
       "localhost,class.example,192.0.2.10", "7", loopback, "class.example"},
      {{}, "localhost,class.example,192.0.2.10", "7", loopback, "class.example"},
      {{"--host", "room.example"}, "localhost,room.example", "7", loopback, "room.example"},
      {{"--telemetry-limit", "9"}, "localhost,room.example", "9", loopback, "room.example"},
      // The wildcards take the place of the loopback listeners (and still serve them).
      {{"--listen", "0.0.0.0", "--listen", "::"}, "localhost,room.example", "9", {"0.0.0.0", "::"}, "room.example"},
      {{}, "localhost,room.example", "9", {"0.0.0.0", "::"}, "room.example"},
      // A loopback address given is no listener of its own.
      {{"--listen", "127.0.0.1"}, "localhost,room.example", "9", loopback, "room.example"},
      {{"--listen", "0.0.0.0"}, "localhost,room.example", "9", {"0.0.0.0", "::1"}, "room.example"},
      {{"--listen", "::"}, "localhost,room.example", "9", {"127.0.0.1", "::"}, "room.example"},
      {{"--loopback-only"}, "localhost", "9", loopback, "localhost"},
      {{}, "localhost", "9", loopback, "localhost"},
  };
  hubtest::LocalHub own;
  for (std::size_t i = 0; i < steps.size(); ++i) {
    const OptionsStep& step = steps[i];
    std::string given;
    for (const std::string& option : step.options) given += " " + option;
    SCOPED_TRACE("start " + std::to_string(i + 1) + ":" + given);
    own.start(step.options);
    EXPECT_EQ(config_lines(own, "plugin_opt_hostname "), std::vector<std::string>{step.host_names});
    EXPECT_EQ(config_lines(own, "plugin_opt_telemetry_limit "), std::vector<std::string>{step.telemetry_limit});
    std::vector<std::string> listeners;
    for (const std::string& line : config_lines(own, "listener 8883 ")) listeners.push_back(line);
    EXPECT_EQ(listeners, step.listeners);
    // What is kept is private; a folder that keeps nothing has no file.
    EXPECT_EQ(mode_of(own.path("hub-options")), i == 0 ? -1 : 0600);
    const std::string connection_string = own.add_device("step-" + std::to_string(i));
    EXPECT_EQ(connection_field(connection_string, "HostName"), step.host_name) << connection_string;
    // The device logs in by that name, at both loopback addresses whatever listens there.
    for (const std::string address : {"127.0.0.1", "::1"}) {
      EXPECT_EQ(connack_with(connection_string, Peer{own.ca_file(), address, false}), 0) << address;
    }
    own.stop();
  }
}

TEST(ClassHub, CaOutlivesRestartsAndAFolderWithoutCaKeyGetsANewOne) {
  hubtest::LocalHub own;
  own.start();
  const std::string ca = read_file(own.ca_file());
  ASSERT_FALSE(ca.empty());
  // The fingerprint printed is the CA file's, as openssl gives it.
  const std::string fingerprint = shell("openssl x509 -in " + own.ca_file() + " -noout -fingerprint -sha256");
  EXPECT_EQ(fingerprint.substr(fingerprint.find('=') + 1), own.ca_fingerprint()) << fingerprint;
  EXPECT_EQ(mode_of(own.path("ca.key")), 0600);
  EXPECT_EQ(mode_of(own.ca_file()), 0644);
  // Valid for ten years: beyond nine, not beyond eleven.
  const auto valid_for_years = [&](int years) {
    return shell("openssl x509 -in " + own.ca_file() + " -noout -checkend " + std::to_string(years * 366LL * 86400) +
                 " >/dev/null; echo $?") == "0";
  };
  EXPECT_TRUE(valid_for_years(9));
  EXPECT_FALSE(valid_for_years(11));
  // A device keeps a copy of the CA from before the restart.
  const std::string trusted = own.path("device-trusts.crt");
  std::ofstream(trusted) << ca;
  const std::string connection_string = own.add_device("long-lived");
  const std::string server_certificate = read_file(own.path("server.crt"));
  ASSERT_EQ(chmod(own.path("ca.key").c_str(), 0644), 0);  // loosened meanwhile

  own.stop();
  own.start();
  EXPECT_EQ(read_file(own.ca_file()), ca);
  EXPECT_EQ(own.ca_fingerprint(), fingerprint.substr(fingerprint.find('=') + 1));
  EXPECT_NE(read_file(own.path("server.crt")), server_certificate) << "the server certificate is made at every start";
  EXPECT_EQ(mode_of(own.path("ca.key")), 0600) << "the CA key is private again";
  EXPECT_EQ(connack_with(connection_string, Peer{trusted}), 0);

  // A folder as hubs that made a CA for each run left it: a ca.crt and no ca.key.
  own.stop();
  ASSERT_EQ(std::remove(own.path("ca.key").c_str()), 0);
  own.start();
  EXPECT_NE(read_file(own.ca_file()), ca);
  EXPECT_NE(own.ca_fingerprint(), fingerprint.substr(fingerprint.find('=') + 1));
  EXPECT_EQ(mode_of(own.path("ca.key")), 0600);
  EXPECT_EQ(connack_with(connection_string, Peer{trusted}), -1) << "the old CA is trusted no more";
  EXPECT_EQ(connack_with(connection_string, Peer{own.ca_file()}), 0);
  own.stop();
}

// A name of the hub, and whether the certificate carries it and logins may give it.
struct HostNameCase {
  std::string name;
  bool ip;
  bool named;
};

TEST(ClassHub, EveryHostNameIsInTheCertificateAndTakenInLogins) {
  hubtest::LocalHub own;
  own.start({"--host", "class.example", "--host", "192.0.2.10", "--host", "fd00::10"});
  const std::string connection_string = own.add_device("named-device");
  EXPECT_EQ(connection_field(connection_string, "HostName"), "class.example") << connection_string;
  const std::vector<HostNameCase> cases = {
      {"class.example", false, true}, {"192.0.2.10", true, true},     {"fd00::10", true, true},
      {"localhost", false, true},     {"127.0.0.1", true, true},      {"::1", true, true},
      {"other.example", false, false}, {"192.0.2.11", true, false},  {"fd00::11", true, false},
  };
  for (const HostNameCase& row : cases) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(certificate_valid_for(own.ca_file(), row.name, row.ip), row.named);
  }
  // Logins give one of the names the plugin was given (not 127.0.0.1 or ::1: no --host named them).
  for (const HostNameCase& row : std::vector<HostNameCase>{{"class.example", false, true},
                                                           {"192.0.2.10", true, true},
                                                           {"fd00::10", true, true},
                                                           {"localhost", false, true},
                                                           {"other.example", false, false},
                                                           {"127.0.0.1", true, false}}) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(connack_with(hubtest::with_host(connection_string, row.name), Peer{own.ca_file(), "127.0.0.1", false}),
              row.named ? 0 : 5);
  }
  own.stop();
}

// A start refused: its options, what the folder holds before, and how start.sh ends.
struct RefusedStartCase : harness::Row {
  std::vector<std::string> options;
  int status;           // 2: a usage error (the usage is printed), 1: a failure
  std::string message;  // in what start.sh printed
  std::string kept = "host kept.example\ntelemetry-limit 5\n";  // hub-options before
  void (*prepare)(const std::string& folder) = nullptr;
};

class RefusedStart : public ::testing::TestWithParam<RefusedStartCase> {};

TEST_P(RefusedStart, NothingStartsAndNothingIsKept) {
  const RefusedStartCase& row = GetParam();
  hubtest::LocalHub own;
  std::ofstream(own.path("hub-options")) << row.kept;
  if (row.prepare) row.prepare(own.state());
  const std::string kept = read_file(own.path("hub-options"));
  const hubtest::Finished run = run_start(own.state(), row.options);
  EXPECT_EQ(run.exit_status, row.status) << run.out;
  EXPECT_TRUE(run.out.starts_with("start.sh: ")) << run.out;
  EXPECT_NE(run.out.find(row.message), std::string::npos) << run.out;
  EXPECT_EQ(run.out.find("usage: hubsim/start.sh") != std::string::npos, row.status == 2) << run.out;
  EXPECT_FALSE(std::ifstream(own.path("mosquitto.conf"))) << "start.sh went on";
  EXPECT_EQ(read_file(own.path("hub-options")), kept);
}

INSTANTIATE_TEST_SUITE_P(
    ClassHub, RefusedStart,
    ::testing::Values(
        RefusedStartCase{"listen_not_an_address", {"--listen", "1.2.3"}, 2, "--listen: '1.2.3' is not an IPv4 or IPv6"},
        RefusedStartCase{"listen_list", {"--listen", "127.0.0.1,::1"}, 2, "--listen: '127.0.0.1,::1' is not"},
        RefusedStartCase{"listen_with_line_end", {"--listen", "127.0.0.1\nlistener 1883"}, 2, "--listen: '127.0.0.1"},
        RefusedStartCase{"listen_with_zone", {"--listen", "fe80::1%lo"}, 2, "--listen: 'fe80::1%lo' is not"},
        RefusedStartCase{"listen_leading_zero", {"--listen", "127.000.0.1"}, 2, "--listen: '127.000.0.1' is not"},
        RefusedStartCase{"listen_without_value", {"--listen"}, 2, "--listen: '"},
        RefusedStartCase{"host_list", {"--host", "a.example,b.example"}, 2,
                         "--host: 'a.example,b.example' is neither a DNS name"},
        RefusedStartCase{"host_with_blank", {"--host", "a example"}, 2, "--host: 'a example' is neither"},
        RefusedStartCase{"host_with_line_end", {"--host", "a.example\nDNS:b.example"}, 2, "--host: 'a.example"},
        RefusedStartCase{"host_label_too_long", {"--host", std::string(64, 'a') + ".example"}, 2, "--host: 'aaaa"},
        RefusedStartCase{"host_numeric_not_an_address", {"--host", "300.1.1.1"}, 2, "--host: '300.1.1.1' is neither"},
        RefusedStartCase{"host_underscore", {"--host", "my_hub"}, 2, "--host: 'my_hub' is neither"},
        RefusedStartCase{"host_empty", {"--host", ""}, 2, "--host: '' is neither"},
        RefusedStartCase{"telemetry_limit_zero", {"--telemetry-limit", "0"}, 2, "--telemetry-limit: must be 1 to 100000"},
        RefusedStartCase{"telemetry_limit_over", {"--telemetry-limit", "100001"}, 2, "--telemetry-limit: must be"},
        RefusedStartCase{"telemetry_limit_not_a_number", {"--telemetry-limit", "1e3"}, 2, "--telemetry-limit: must be"},
        RefusedStartCase{"loopback_only_with_host", {"--loopback-only", "--host", "a.example"}, 2,
                         "--loopback-only drops the addresses and names"},
        RefusedStartCase{"listen_not_of_this_machine", {"--listen", "198.51.100.7"}, 1,
                         "198.51.100.7 is not an IPv4 address of this machine (--listen)"},
        RefusedStartCase{"listen_ipv6_not_of_this_machine", {"--listen", "2001:db8::7"}, 1,
                         "2001:db8::7 is not an IPv6 address of this machine (--listen)"},
        RefusedStartCase{"listen_link_local", {"--listen", "fe80::1"}, 1, "fe80::1 is a link-local address"},
        RefusedStartCase{"kept_address_gone", {}, 1, "198.51.100.7 is not an IPv4 address of this machine (kept in",
                         "listen 198.51.100.7\n"},
        RefusedStartCase{"kept_line_unknown", {"--host", "a.example"}, 1,
                         "hub-options:2: not 'listen ADDRESS', 'host NAME' or 'telemetry-limit N': port 1",
                         "host kept.example\nport 1\n"},
        RefusedStartCase{"kept_name_with_comma", {}, 1, "hub-options:1: 'a,b' is neither", "host a,b\n"},
        RefusedStartCase{"kept_address_with_blank", {}, 1, "hub-options:1: ' 127.0.0.1' is not",
                         "listen  127.0.0.1\n"},
        RefusedStartCase{"kept_limit_twice", {}, 1, "hub-options:2: a second telemetry limit",
                         "telemetry-limit 5\ntelemetry-limit 6\n"},
        RefusedStartCase{"kept_limit_over", {}, 1, "hub-options:1: the telemetry limit must be 1 to 100000",
                         "telemetry-limit 100001\n"},
        RefusedStartCase{"kept_file_is_a_link", {}, 1, "state file 'hub-options' is a symbolic link", "",
                         [](const std::string& folder) {
                           std::remove((folder + "/hub-options").c_str());
                           EXPECT_EQ(symlink("/etc/hostname", (folder + "/hub-options").c_str()), 0);
                         }},
        RefusedStartCase{"ca_key_is_a_link", {}, 1, "state file 'ca.key' is a symbolic link",
                         "host kept.example\n",
                         [](const std::string& folder) {
                           EXPECT_EQ(symlink("/etc/hostname", (folder + "/ca.key").c_str()), 0);
                         }},
        RefusedStartCase{"ca_key_of_another_ca", {}, 1, "ca.key is not the key of", "host kept.example\n",
                         [](const std::string& folder) {
                           shell("cd " + folder +
                                 " && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout "
                                 "first.key -out ca.crt -days 30 -subj /CN=first 2>/dev/null && openssl genpkey "
                                 "-algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out ca.key 2>/dev/null");
                         }}),
    harness::RowName());

// Whether this program runs in a network namespace of its own (own_network.cpp), where it may add
// addresses without touching the machine's network.
bool in_own_network() {
  std::error_code failed;
  const auto namespace_of = [&](const std::string& process) {
    return std::filesystem::read_symlink("/proc/" + process + "/ns/net", failed).string();
  };
  const std::string own = namespace_of("self");
  const std::string parent = namespace_of(std::to_string(getppid()));
  return !own.empty() && !parent.empty() && own != parent;
}

// A socket listening on port 8883 of an IPv4 address, as another program would; closed at its end.
struct Listener {
  int fd = -1;
  explicit Listener(const std::string& address) {
    fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // As the broker does: the hub's connections just closed may linger on the port.
    const int reuse = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse);
    sockaddr_in where{};
    where.sin_family = AF_INET;
    where.sin_port = htons(8883);
    inet_pton(AF_INET, address.c_str(), &where.sin_addr);
    EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&where), sizeof where), 0) << std::strerror(errno);
    EXPECT_EQ(listen(fd, 1), 0);
  }
  ~Listener() { close(fd); }
};

TEST(ClassHub, HubListensOnAnotherAddressOfTheMachineOrOnAllOfThem) {
  if (!in_own_network()) GTEST_SKIP() << "adds addresses to the loopback interface: only in a network namespace of "
                                         "the test's own (run as root)";
  const std::string added = shell(
      "ip addr replace 192.0.2.77/32 dev lo 2>&1 && ip -6 addr replace fd00::77/128 dev lo nodad 2>&1; echo $?");
  if (!added.ends_with("0")) GTEST_SKIP() << "cannot add addresses to the loopback interface: " << added;
  hubtest::LocalHub own;
  own.start({"--listen", "192.0.2.77", "--listen", "fd00::77", "--host", "192.0.2.77", "--host", "fd00::77"});
  const std::string connection_string = own.add_device("room-device");
  EXPECT_EQ(connection_field(connection_string, "HostName"), "192.0.2.77");
  // Each address, its name checked in the certificate as a device checks it.
  const auto connack_at = [&](const std::string& address) {
    return connack_with(hubtest::with_host(connection_string, address), Peer{own.ca_file(), address});
  };
  for (const std::string address : {"192.0.2.77", "fd00::77"}) EXPECT_EQ(connack_at(address), 0) << address;
  EXPECT_EQ(connack_with(hubtest::with_host(connection_string, "localhost"), Peer{own.ca_file(), "127.0.0.1"}), 0);
  own.stop();
  // Every IPv4 address, loopback too; IPv6 on ::1 only.
  own.start({"--listen", "0.0.0.0"});
  EXPECT_EQ(connack_at("192.0.2.77"), 0);
  EXPECT_EQ(connack_with(hubtest::with_host(connection_string, "localhost"), Peer{own.ca_file(), "127.0.0.1"}), 0);
  EXPECT_EQ(connack_at("fd00::77"), -1) << "the hub listens on fd00::77 no more";
  own.stop();
  // Another program on the port of one address: refused, whether that address is asked for or taken
  // by the wildcard.
  const Listener other("192.0.2.77");
  for (const std::string address : {"192.0.2.77", "0.0.0.0"}) {
    const hubtest::Finished run = run_start(own.state(), {"--listen", address});
    EXPECT_EQ(run.exit_status, 1) << run.out;
    EXPECT_EQ(run.out, "start.sh: port 8883 on 192.0.2.77 is already in use (another hub running?)\n");
  }
}

// ---- add-class.sh ----

// add-class.sh run on a hub's folder: ROSTER (written to a file of its own) and OUT_DIR.
hubtest::ScriptRun add_class(const hubtest::LocalHub& own, const std::string& roster, const std::string& out) {
  const std::string roster_file = own.path("roster.txt");
  std::ofstream(roster_file, std::ios::binary | std::ios::trunc) << roster;
  return own.run_script("add-class.sh", {roster_file, out});
}

// The names of a folder's files, sorted.
std::vector<std::string> files_of(const std::string& folder) {
  std::vector<std::string> names;
  std::error_code failed;
  for (const auto& entry : std::filesystem::directory_iterator(folder, failed)) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

std::string sha256_hex(const std::string& text) {
  setenv("HUBSIM_TEST_TEXT", text.c_str(), 1);
  const std::string digest = shell("printf '%s' \"$HUBSIM_TEST_TEXT\" | sha256sum");
  unsetenv("HUBSIM_TEST_TEXT");
  return digest.substr(0, 64);
}

TEST(ClassHub, AddClassRegistersTheRosterAndWritesAConnectionFileForEachDevice) {
  hubtest::LocalHub own;
  own.start({"--host", "class.example"});
  // Registered before: one keeps its key, one stays disabled.
  const std::string kept_key = key_of(own.add_device("dev-kept"));
  own.add_device("dev-off");
  own.set_device_enabled("dev-off", false);
  const std::string long_id(100, ':');  // escaped, over a file name's 255 bytes: a hash in the name
  struct Expected {
    std::string id;
    std::string file;  // empty: checked apart (the long id)
  };
  const std::vector<Expected> expected = {
      {"dev-kept", "dev-kept.connection"}, {"dev-off", "dev-off.connection"}, {"new-1", "new-1.connection"},
      {"a:b", "a%3Ab.connection"},         {"CON", "%43ON.connection"},       {"lpt1.x", "%6Cpt1.x.connection"},
      {"50%", "50%25.connection"},         {"ends.", "ends..connection"},     {"dev(1)", "dev(1).connection"},
      {"x*y", "x%2Ay.connection"},         {long_id, ""},
  };
  // Comments, blank lines, CR LF line ends and blanks around ids; the last line has no line end.
  const std::string roster = "# class 3b\r\n\r\n  dev-kept \r\n\tdev-off\t\r\nnew-1\r\na:b\nCON\n  # more\n"
                             "lpt1.x\n50%\nends.\ndev(1)\n" + long_id + "\nx*y";
  const std::string out = own.path("class");
  const hubtest::ScriptRun run = add_class(own, roster, out);
  ASSERT_EQ(run.status, 0) << run.err;
  // It ends with what the teacher reads out: the CA's file and fingerprint, and where the handouts are.
  EXPECT_TRUE(run.out.ends_with("CA file: " + out + "/ca.crt\nCA fingerprint (SHA-256): " + own.ca_fingerprint() +
                                "\nHandouts: " + out + "/*.handout.txt, one beside each connection file"))
      << run.out;
  // start.sh said, after its CA lines, what it serves and the HostName the files carry.
  const std::vector<std::string> served = hubtest::lines_of(own.served());
  EXPECT_EQ(served.front(), "Listening: 127.0.0.1:8883") << own.served();
  EXPECT_TRUE(std::find(served.begin(), served.end(), "Host names: localhost, class.example") != served.end())
      << own.served();
  EXPECT_EQ(served.back(), "HostName in the connection files: class.example") << own.served();

  const nlohmann::json devices = nlohmann::json::parse(read_file(own.path("registry.json")))["devices"];
  std::vector<std::string> files = {"ca.crt"};
  for (const Expected& device : expected) {
    SCOPED_TRACE(device.id);
    ASSERT_TRUE(devices.contains(device.id));
    const nlohmann::json& entry = devices[device.id];
    EXPECT_EQ(entry["enabled"], device.id != "dev-off");
    if (device.id == "dev-kept") {
      EXPECT_EQ(entry["key"], kept_key);
    }
    std::string file = device.file;
    if (file.empty()) {
      // The hub's scheme for a long name: its escaped start, '~' and a hash of the id.
      const std::string tail = "~" + sha256_hex(device.id).substr(0, 32) + ".connection";
      for (const std::string& name : files_of(out)) {
        if (name.ends_with(tail)) file = name;
      }
      EXPECT_TRUE(file.starts_with("%3A%3A%3A") && file.size() <= 255) << file;
    }
    files.push_back(file);
    // The student's handout beside it: the steps with this file's name, the HostName and the
    // fingerprint, in lines Notepad shows (CR LF).
    const std::string handout_file = file.substr(0, file.size() - std::string(".connection").size()) + ".handout.txt";
    files.push_back(handout_file);
    const std::string handout = read_file(out + "/" + handout_file);
    for (const std::string& part : std::vector<std::string>{
             "(device " + device.id + ")\r\n", std::string("HostName=class.example, port 8883"), "  " + own.ca_fingerprint() + "\r\n",
          "IOTHUB_DEVICE_CONNECTION_STRING=$(cat ~/Downloads/" + file + ") ./run skypost\r\n",
          "set /p IOTHUB_DEVICE_CONNECTION_STRING=<" + file + "\r\n", "set SSL_CERT_FILE=%CD%\\ca.crt\r\n"})
      EXPECT_NE(handout.find(part), std::string::npos) << part << " not in\n" << handout;
    EXPECT_EQ(hubtest::count_of(handout, "\n"), hubtest::count_of(handout, "\r\n")) << handout;
    const std::string path = out + "/" + file;
    EXPECT_EQ(mode_of(path), 0600);
    const std::string connection_string = read_file(path);
    EXPECT_EQ(connection_string, "HostName=class.example;DeviceId=" + device.id +
                                     ";SharedAccessKey=" + entry["key"].get<std::string>() + "\n");
    // The file lets its device in (the disabled one stays out).
    EXPECT_EQ(connack_with(connection_string.substr(0, connection_string.size() - 1),
                           Peer{out + "/ca.crt", "127.0.0.1", false}),
              device.id == "dev-off" ? 5 : 0);
  }
  std::sort(files.begin(), files.end());
  EXPECT_EQ(files_of(out), files) << "no other file, and none left half-written";
  EXPECT_EQ(read_file(out + "/ca.crt"), read_file(own.ca_file()));
  EXPECT_EQ(mode_of(out), 0700);

  // The hub's twin file of a device whose id is escaped has the same name.
  Session* device = connect_session(Peer{own.ca_file(), "127.0.0.1", false}, "a:b",
                                    "class.example/a:b/?api-version=2021-04-12",
                                    hubtest::script_token(read_file(out + "/a%3Ab.connection"), now() + 600));
  ASSERT_EQ(device->connack, 0);
  const std::string patch = R"({"seen": true})";
  mosquitto_publish(device->client, nullptr, "$iothub/twin/PATCH/properties/reported/?$rid=1",
                    static_cast<int>(patch.size()), patch.data(), 1, false);
  wait_for(*device, [](const Session& s) { return s.acked; });
  close_session(device);
  EXPECT_TRUE(hubtest::wait_until([&] { return std::filesystem::exists(own.path("twins/a%3Ab.json")); }, 20s,
                                  {own.path("twins")}))
      << "twin files: " << ::testing::PrintToString(files_of(own.path("twins")));

  // Run again, with a device disabled meanwhile: nothing changes.
  own.set_device_enabled("new-1", false);
  const std::string registry = read_file(own.path("registry.json"));
  std::vector<std::string> written;
  for (const std::string& file : files) written.push_back(read_file(out + "/" + file));
  const hubtest::ScriptRun again = add_class(own, roster, out);
  ASSERT_EQ(again.status, 0) << again.err;
  EXPECT_EQ(read_file(own.path("registry.json")), registry);
  EXPECT_EQ(files_of(out), files);
  for (std::size_t i = 0; i < files.size(); ++i) EXPECT_EQ(read_file(out + "/" + files[i]), written[i]) << files[i];
  own.stop();
}

// A roster add-class.sh refuses, and the line it names.
// A CSV roster as a school system exports it registers its rows (never its header), with the
// students' names beside the ids in the registry, shown by class-status.sh; a plain roster gives
// names after the ids. A device registered before keeps its key and gets its name.
TEST(ClassHub, AddClassKeepsTheStudentsNamesFromACsvOrAPlainRoster) {
  hubtest::LocalHub own;
  own.start();
  const std::string kept_key = key_of(own.add_device("s02"));
  const std::string out = own.path("class");
  const std::string csv = "Class,Username,Full Name\r\n3b,s01,\"Mueller, Anna\"\r\n3b,s02,Okafor\r\n";
  const hubtest::ScriptRun run = add_class(own, csv, out);
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, "new      s01 (Mueller, Anna) -> " + out + "/s01.connection\n" +
                         "kept     s02 (Okafor) -> " + out + "/s02.connection\nCA file: " + out + "/ca.crt\n" +
                         "CA fingerprint (SHA-256): " + own.ca_fingerprint() + "\nHandouts: " + out +
                         "/*.handout.txt, one beside each connection file");
  // A student's handout names the student.
  EXPECT_TRUE(read_file(out + "/s01.handout.txt").starts_with("Connecting to the class hub: Mueller, Anna (device s01)\r\n"));
  const auto devices = [&] { return nlohmann::json::parse(read_file(own.path("registry.json")))["devices"]; };
  EXPECT_EQ(devices().size(), 2u) << devices().dump();
  EXPECT_EQ(devices()["s01"]["name"], "Mueller, Anna");
  EXPECT_EQ(devices()["s02"]["name"], "Okafor");
  EXPECT_EQ(devices()["s02"]["key"], kept_key);
  // Again: nothing changes, not even the file's time.
  const auto written = std::filesystem::last_write_time(own.path("registry.json"));
  ASSERT_EQ(add_class(own, csv, out).status, 0);
  EXPECT_EQ(std::filesystem::last_write_time(own.path("registry.json")), written);

  ASSERT_EQ(add_class(own, "# week 2\ns03 Ada Lovelace\ns04\n", out).status, 0);
  EXPECT_EQ(devices()["s03"]["name"], "Ada Lovelace");
  EXPECT_FALSE(devices()["s04"].contains("name"));

  const hubtest::ScriptRun table = own.run_script("class-status.sh", {});
  ASSERT_EQ(table.status, 0) << table.err;
  const std::vector<std::string> lines = hubtest::lines_of(table.out);
  ASSERT_EQ(lines.size(), 5u) << table.out;
  const std::size_t name_at = lines[0].find("NAME");
  const std::size_t enabled_at = lines[0].find("ENABLED");
  ASSERT_NE(name_at, std::string::npos) << lines[0];
  const std::vector<std::string> names = {"Mueller, Anna", "Okafor", "Ada Lovelace", "-"};
  for (std::size_t i = 0; i < names.size(); ++i) {
    EXPECT_EQ(lines[i + 1].substr(name_at, names[i].size() + 1), names[i] + " ") << table.out;
    EXPECT_EQ(lines[i + 1].substr(enabled_at, 4), "yes ") << table.out;
  }
  const nlohmann::json listed =
      nlohmann::json::parse(shell(hubsim_script("class-status.sh") + " --json " + own.state()))["devices"];
  ASSERT_EQ(listed.size(), 4u);
  EXPECT_EQ(listed[0]["name"], "Mueller, Anna");
  EXPECT_TRUE(listed[3]["name"].is_null());
}

// add-device.sh on a device add-class.sh registered: its key and its enabled state stay, and its
// string is printed again; --new-key alone replaces the key (the state still kept) and rewrites the
// file handed out, with the HostName it was written with.
TEST(ClassHub, AddDeviceKeepsARegisteredDeviceUnlessAskedForANewKey) {
  hubtest::LocalHub own;
  own.start({"--host", "class.example"});
  const std::string out = own.path("class");
  ASSERT_EQ(add_class(own, "on\noff\n", out).status, 0);
  own.set_device_enabled("off", false);
  const auto entry = [&](const std::string& id) {
    return nlohmann::json::parse(read_file(own.path("registry.json")))["devices"][id];
  };
  const auto handed_out = [&](const std::string& id) {
    std::string text = read_file(out + "/" + id + ".connection");
    while (!text.empty() && text.back() == '\n') text.pop_back();
    return text;
  };
  for (const auto& [id, state] : std::vector<std::pair<std::string, std::string>>{{"on", "enabled"}, {"off", "disabled"}}) {
    const std::string file_before = handed_out(id);
    const nlohmann::json entry_before = entry(id);
    const hubtest::ScriptRun again = own.run_script("add-device.sh", {id});
    EXPECT_EQ(again.status, 0) << again.err;
    EXPECT_EQ(again.out, file_before) << id;
    EXPECT_EQ(again.err, "add-device.sh: device '" + id + "' is already registered: its key and its state (" + state +
                             ") are kept (--new-key replaces the key)");
    EXPECT_EQ(entry(id), entry_before) << id;

    const hubtest::ScriptRun renewed = own.run_script("add-device.sh", {"--new-key", id});
    EXPECT_EQ(renewed.status, 0) << renewed.err;
    const std::string new_key = key_of(renewed.out);
    EXPECT_NE(new_key, key_of(file_before)) << id;
    EXPECT_EQ(entry(id)["key"], new_key) << id;
    EXPECT_EQ(entry(id)["enabled"], state == "enabled") << id;
    EXPECT_EQ(handed_out(id), "HostName=class.example;DeviceId=" + id + ";SharedAccessKey=" + new_key);
    EXPECT_EQ(renewed.out, handed_out(id));
    EXPECT_EQ(mode_of(out + "/" + id + ".connection"), 0600);
    EXPECT_EQ(renewed.err, "add-device.sh: device '" + id + "' has a new key (still " + state +
                               "): the connection strings handed out before no longer work; rewritten: " + out + "/" +
                               id + ".connection");
  }
  // A folder handed out from that is no longer the user's alone is left as it is, and named: the
  // key has changed already, and the run does not end halfway.
  const std::string shared = own.path("shared");
  ASSERT_EQ(add_class(own, "on\n", shared).status, 0);
  ASSERT_EQ(chmod(shared.c_str(), 0777), 0);
  const std::string before = read_file(shared + "/on.connection");
  const hubtest::ScriptRun left = own.run_script("add-device.sh", {"--new-key", "on"});
  EXPECT_EQ(left.status, 0) << left.err;
  EXPECT_EQ(read_file(shared + "/on.connection"), before);
  EXPECT_EQ(handed_out("on"), left.out);
  EXPECT_TRUE(left.err.ends_with("; rewritten: " + out + "/on.connection; not rewritten (in a folder that is not yours "
                                 "alone, or a link): " + shared + "/on.connection"))
      << left.err;

  // A device that is not registered yet is registered, enabled, with or without --new-key.
  for (const std::string option : {"", "--new-key"}) {
    const std::string id = option.empty() ? "fresh" : "fresh-too";
    std::vector<std::string> args = {id};
    if (!option.empty()) args.insert(args.begin(), option);
    const hubtest::ScriptRun added = own.run_script("add-device.sh", args);
    EXPECT_TRUE(added.out.starts_with("HostName=class.example;DeviceId=" + id + ";SharedAccessKey=")) << added.out;
    EXPECT_EQ(added.err, "add-device.sh: device '" + id + "' registered with a new key, enabled");
    EXPECT_EQ(entry(id)["enabled"], true);
  }
}

struct RefusedRosterCase : harness::Row {
  std::string roster;
  std::string message;  // after "add-class.sh: ROSTER:"
};

TEST(ClassHub, AddClassRefusesABadRosterAndRegistersAndWritesNothing) {
  hubtest::LocalHub own;
  own.start();
  own.add_device("registered-before");
  own.stop();  // add-class.sh needs the hub's folder, not the hub
  const std::vector<RefusedRosterCase> cases = {
      {{"bad_id_after_good_ones"}, "ok-1\nok-2\nbad/id Name\n", "3: 'bad/id' is not a valid device id (1 to 128"},
      {{"csv_header_and_a_bad_row"}, "id,name\nok-1,A\nbad/id,B\n", "3: 'bad/id' is not a valid device id"},
      {{"slash"}, "a/b\n", "1: 'a/b' is not a valid device id"},
      {{"too_long"}, "ok-1\r\n" + std::string(129, 'x') + "\r\n", "2: '" + std::string(129, 'x') + "' is not"},
      {{"not_ascii"}, "d\xc3\xa9v\n", "1: 'd\xc3\xa9v' is not a valid device id"},
      {{"twice"}, "d1\r\n# c\r\nd2\r\n d1 \r\n", "4: 'd1' is there twice (first on line 1)"},
      {{"registered_and_twice"}, "registered-before\nregistered-before\n", "2: 'registered-before' is there twice"},
      {{"case_only"}, "Dev1\ndev1\n", "2: 'dev1' and 'Dev1' (line 1) differ only in upper and lower case"},
      {{"escaped_case_only"}, "a:b\nA:B\n", "2: 'A:B' and 'a:b' (line 1) differ only in upper and lower case"},
  };
  const std::string registry = read_file(own.path("registry.json"));
  for (const RefusedRosterCase& row : cases) {
    SCOPED_TRACE(row.name);
    const std::string out = own.path("out-" + row.name);
    const hubtest::ScriptRun run = add_class(own, row.roster, out);
    EXPECT_EQ(run.status, 1);
    EXPECT_TRUE(run.err.starts_with("add-class.sh: " + own.path("roster.txt") + ":" + row.message)) << run.err;
    EXPECT_TRUE(run.out.empty()) << run.out;
    EXPECT_EQ(read_file(own.path("registry.json")), registry);
    EXPECT_FALSE(std::filesystem::exists(out)) << "the output folder was made";
  }
  // Every bad line at once, in the file's order: up to 20 of them, then how many more (19, 20 and
  // 21 bad lines, around that limit, and 25).
  for (const int bad : {19, 20, 21, 25}) {
    SCOPED_TRACE(bad);
    std::string roster = "good\n";
    for (int i = 2; i <= bad + 1; ++i) roster += "bad/" + std::to_string(i) + "\n";
    const hubtest::ScriptRun many = add_class(own, roster, own.path("out-many"));
    EXPECT_EQ(many.status, 1);
    const std::vector<std::string> lines = hubtest::lines_of(many.err);
    const int shown = std::min(bad, 20);
    ASSERT_EQ(lines.size(), static_cast<std::size_t>(shown + (bad > 20 ? 2 : 1))) << many.err;
    const std::string at = "add-class.sh: " + own.path("roster.txt") + ":";
    for (int i = 0; i < shown; ++i)
      EXPECT_EQ(lines[i], at + std::to_string(i + 2) + ": 'bad/" + std::to_string(i + 2) +
                              "' is not a valid device id (1 to 128 characters from A-Z a-z 0-9 -._:@=!,()*$'%)");
    if (bad > 20) {
      EXPECT_EQ(lines[20], "add-class.sh: and " + std::to_string(bad - 20) + " more");
    }
    EXPECT_EQ(lines.back(), "add-class.sh: nothing is registered or written: " + std::to_string(bad) + " problems in " +
                                own.path("roster.txt"));
    EXPECT_EQ(read_file(own.path("registry.json")), registry);
  }

  // No CA to copy yet, or one that the next start replaces (a ca.crt without its key).
  hubtest::LocalHub fresh;
  EXPECT_EQ(add_class(fresh, "d1\n", fresh.path("out")).err,
            "add-class.sh: no hub has been started in '" + fresh.state() + "' (start.sh makes its CA)");
  ASSERT_EQ(std::remove(own.path("ca.key").c_str()), 0);
  EXPECT_EQ(add_class(own, "d1\n", own.path("out")).err,
            "add-class.sh: the CA of '" + own.state() +
                "' is made anew at the hub's next start (it has no ca.key): start the hub first");
  EXPECT_EQ(read_file(own.path("registry.json")), registry);
}

}  // namespace
