// The local hub admits a device only with a valid, unexpired signature for its own identity, lets it
// publish only its own telemetry, and shows what it receives on the monitor.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <mosquitto.h>
#include "local_hub.h"
#include "shell_output.h"

namespace {

using hubtest::shell;
using hubtest::read_file;

using namespace std::chrono_literals;

const std::string hubsim = HUBSIM_DIR;


std::string quote(const std::string& text) {
  std::string out = "'";
  for (const char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}


// One hub for the whole program, with three devices registered (one of them disabled).
struct Hub : hubtest::LocalHub {
  std::vector<std::string> devices;  // connection strings, by registration order
};
Hub* hub = nullptr;

class HubEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    hub = new Hub;
    hub->start();
    for (const char* id : {"dev1", "dev2", "devoff"}) {
      hub->devices.push_back(hub->add_device(id));
    }
    shell("cd " + hub->state + " && jq '.devices.devoff.enabled = false' registry.json > r.new && mv r.new registry.json");
  }
  void TearDown() override {
    hub->stop();
    delete hub;
  }
};
const auto* const environment = ::testing::AddGlobalTestEnvironment(new HubEnvironment);

std::string connection_string(const std::string& id) {
  for (const std::string& line : hub->devices) {
    if (line.find(";DeviceId=" + id + ";") != std::string::npos) return line;
  }
  ADD_FAILURE() << "no device " << id;
  return "";
}

std::string key_of(const std::string& id) {
  const std::string line = connection_string(id);
  return line.substr(line.find("SharedAccessKey=") + 16);
}

// The password made independently of the plugin, with the openssl command.
std::string token(const std::string& device_id, const std::string& key, long long expiry) {
  const std::string cs = "HostName=localhost;DeviceId=" + device_id + ";SharedAccessKey=" + key;
  return shell("IOTHUB_DEVICE_CONNECTION_STRING=" + quote(cs) + " " + hubsim + "/sas-token.sh " + std::to_string(expiry));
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

Session* open_session(const std::string& client_id, const std::string& user, const std::string& password) {
  auto* session = new Session;
  session->client = mosquitto_new(client_id.c_str(), true, session);
  mosquitto_int_option(session->client, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V311);
  mosquitto_tls_set(session->client, (hub->state + "/ca.crt").c_str(), nullptr, nullptr, nullptr, nullptr);
  mosquitto_username_pw_set(session->client, user.c_str(), password.empty() ? nullptr : password.c_str());
  mosquitto_connect_callback_set(session->client, [](mosquitto*, void* data, int rc) { static_cast<Session*>(data)->connack = rc; });
  mosquitto_disconnect_callback_set(session->client, [](mosquitto*, void* data, int) { static_cast<Session*>(data)->disconnected = true; });
  mosquitto_publish_callback_set(session->client, [](mosquitto*, void* data, int) { static_cast<Session*>(data)->acked = true; });
  if (mosquitto_connect(session->client, "localhost", 8883, 60) != MOSQ_ERR_SUCCESS) {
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

// Waits until the watcher printed a line with this body; returns the whole output then.
std::string watch_until(const std::string& body) {
  std::string out;
  for (int i = 0; i < 200; ++i) {
    out = read_file(hub->watch_output);
    if (out.find(" " + body + "\n") != std::string::npos) break;
    std::this_thread::sleep_for(100ms);
  }
  return out;
}

// Publishes a message from dev2 the regular way and waits until the monitor shows it, so that
// everything sent before it has had its chance to arrive.
std::string watch_after_marker() {
  const std::string body = unique_body("marker");
  Session* session = open_session("dev2", user_of("dev2"), token("dev2", key_of("dev2"), now() + 600));
  mosquitto_publish(session->client, nullptr, "devices/dev2/messages/events/", static_cast<int>(body.size()), body.data(), 1, false);
  wait_for(*session, [](const Session& s) { return s.acked; });
  close_session(session);
  const std::string out = watch_until(body);
  EXPECT_NE(out.find("dev2 - " + body + "\n"), std::string::npos) << out;
  return out;
}

struct AdmissionCase {
  std::string name;
  std::string client_id;
  std::string user;
  std::string token_device;  // DeviceId the token is made for
  std::string key_device;    // whose key signs it
  long long lifetime;        // seconds from now to expiry
  std::string password = {}; // used instead of a token when not empty
  bool forge = false;        // change one character of the signature
  int connack = 5;
};

class Admission : public ::testing::TestWithParam<AdmissionCase> {};

TEST_P(Admission, ConnackAsExpected) {
  const AdmissionCase& row = GetParam();
  std::string password = row.password;
  if (password.empty()) {
    password = token(row.token_device, key_of(row.key_device), now() + row.lifetime);
    if (row.forge) {
      const std::size_t at = password.find("sig=") + 4;
      password[at] = password[at] == 'A' ? 'B' : 'A';
    }
  }
  Session* session = open_session(row.client_id, row.user, password);
  EXPECT_EQ(session->connack, row.connack);
  close_session(session);
}

const std::string monitor_password_placeholder = "not the monitor password";

INSTANTIATE_TEST_SUITE_P(Hub, Admission, ::testing::Values(
    AdmissionCase{"valid_token", "dev1", user_of("dev1"), "dev1", "dev1", 600, {}, false, 0},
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
    AdmissionCase{"monitor_with_wrong_password", "mon", "hubsim-monitor", "", "", 0, monitor_password_placeholder}),
    [](const auto& info) { return info.param.name; });

struct PublishCase {
  std::string name;
  std::string topic;
  int qos;
  bool delivered;  // acknowledged and shown by the monitor; otherwise the hub drops the connection
  std::string shown_properties = {};
};

class Publishing : public ::testing::TestWithParam<PublishCase> {};

TEST_P(Publishing, OnlyOwnTelemetryIsAccepted) {
  const PublishCase& row = GetParam();
  Session* session = open_session("dev1", user_of("dev1"), token("dev1", key_of("dev1"), now() + 600));
  ASSERT_EQ(session->connack, 0);
  const std::string body = unique_body(row.name);
  mosquitto_publish(session->client, nullptr, row.topic.c_str(), static_cast<int>(body.size()), body.data(), row.qos, false);
  wait_for(*session, [](const Session& s) { return s.acked; });
  EXPECT_EQ(session->acked, row.delivered);
  EXPECT_EQ(session->disconnected, !row.delivered);
  close_session(session);
  const std::string out = row.delivered ? watch_until(body) : watch_after_marker();
  if (row.delivered) {
    EXPECT_NE(out.find("\ndev1 " + row.shown_properties + " " + body + "\n"), std::string::npos) << out;
  } else {
    EXPECT_EQ(out.find(body), std::string::npos) << out;
  }
}

INSTANTIATE_TEST_SUITE_P(Hub, Publishing, ::testing::Values(
    PublishCase{"own_telemetry_with_property", "devices/dev1/messages/events/property_key=property_value", 1, true,
                "property_key=property_value"},
    PublishCase{"own_telemetry_without_property", "devices/dev1/messages/events/", 1, true, "-"},
    PublishCase{"own_telemetry_qos0", "devices/dev1/messages/events/a=1&b=%20x", 0, true, "a=1&b=%20x"},
    PublishCase{"other_devices_topic", "devices/dev2/messages/events/", 1, false},
    PublishCase{"deeper_topic", "devices/dev1/messages/events/a/b", 1, false},
    PublishCase{"other_topic", "devices/dev1/twin", 1, false},
    PublishCase{"qos2", "devices/dev1/messages/events/", 2, false}),
    [](const auto& info) { return info.param.name; });

TEST(Hub, MonitorCannotPublish) {
  Session* session = open_session("mon", "hubsim-monitor", read_file(hub->state + "/monitor.password").substr(0, 48));
  ASSERT_EQ(session->connack, 0);
  const std::string body = unique_body("from monitor");
  mosquitto_publish(session->client, nullptr, "devices/dev1/messages/events/", static_cast<int>(body.size()), body.data(), 1, false);
  wait_for(*session, [](const Session& s) { return s.acked; });
  close_session(session);
  EXPECT_EQ(watch_after_marker().find(body), std::string::npos);
}

TEST(Hub, ConnectionIsClosedWhenItsTokenExpires) {
  Session* session = open_session("dev1", user_of("dev1"), token("dev1", key_of("dev1"), now() + 4));
  ASSERT_EQ(session->connack, 0);
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (!session->disconnected && std::chrono::steady_clock::now() < deadline) {
    if (mosquitto_loop(session->client, 200, 1) != MOSQ_ERR_SUCCESS) session->disconnected = true;
  }
  EXPECT_TRUE(session->disconnected);
  close_session(session);
}

TEST(Hub, AddDevicePrintsConnectionStringAndRefusesBadId) {
  const std::string line = shell(hubsim + "/add-device.sh " + hub->state + " new-device.1");
  EXPECT_TRUE(line.starts_with("HostName=localhost;DeviceId=new-device.1;SharedAccessKey=")) << line;
  EXPECT_EQ(key_of("dev1").size(), 44u);  // 32 bytes in Base64
  EXPECT_NE(shell(hubsim + "/add-device.sh " + hub->state + " 'a/b' >/dev/null 2>&1; echo $?"), "0");
  EXPECT_EQ(read_file(hub->state + "/registry.json").find("a/b"), std::string::npos);
}

}  // namespace
