// skypost against the local hub through the real device client, and against a scripted client
// that reports chosen results.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <map>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "iothub_client_options.h"
#include "local_hub.h"
#include "own_wine.h"
#include "process.h"
#include "run_program.h"
#include "table.h"
#include "text_helpers.h"
#include "visible.h"

namespace {

using hubtest::count_lines;
using hubtest::key_of;
using hubtest::lines_of;
using hubtest::read_file;
using hubtest::shell;

using namespace std::chrono_literals;
const std::string creating = "Creating IoTHub Device handle\r\n";
const std::string failure = "Failure creating IotHub device. Hint: Check your connection string.\r\n";
const std::string prompt = "Press any key to continue";
const std::string connected = "The device client is connected to iothub\r\n";
const std::string disconnected = "The device client has been disconnected\r\n";
std::string sending(int n) { return "Sending message " + std::to_string(n) + " to IoTHub\r\n"; }

// ---- Through the real device client and the local hub ----

// One hub for the whole program, with a text monitor; under Wine (COURSE_TARGET=windows) also a
// Wine server in this program's network namespace, where the hub listens.
struct Hub : hubtest::LocalHub {
  std::string watch_output;  // what the monitor has printed so far
  std::unique_ptr<hubtest::OwnWinePrefix> wine;
};
hubtest::SharedHub<Hub> hub([](Hub& started) {
  started.watch_output = started.watch("watch.out");
  if (harness::windows_target() && !started.wine) {
    started.wine = std::make_unique<hubtest::OwnWinePrefix>(started.path("wine-prefix"));
  }
});

// skypost with this standard input and these variables; whatever the test's own environment says
// of the connection string and trust, the program sees only what it is given here. Its run ends
// by itself, or once `done` holds of what it has printed, or at the limit.
hubtest::Finished run_skypost(const std::string& input, const std::map<std::string, std::string>& env,
                              std::chrono::milliseconds limit = 20s,
                              const std::function<bool(hubtest::Process&)>& done = {}) {
  // Under Wine every run needs the Wine server of this network namespace, which comes with the hub.
  if (harness::windows_target()) (void)*hub;
  hubtest::Command command = hubtest::course_program("skypost");
  command.input = input;
  command.env = env;
  command.unset = {"IOTHUB_DEVICE_CONNECTION_STRING", "SSL_CERT_FILE", "SSL_CERT_DIR"};
  return hubtest::run(command, limit, done);
}

std::string add_device(const std::string& id) { return hub->add_device(id); }

// A file's path as the program under test names it: under Wine, on the drive that maps the
// whole file system (z:).
std::string path_for_program(const std::string& path) { return harness::windows_target() ? "z:" + path : path; }

std::map<std::string, std::string> env_for(const std::string& connection_string,
                                           const std::string& trusted = hub->ca_file()) {
  return {{"SSL_CERT_FILE", path_for_program(trusted)}, {"IOTHUB_DEVICE_CONNECTION_STRING", connection_string}};
}

// Neither the key nor a signature made from it may show anywhere. The device client's tokens live
// for an hour by default; every expiry it can have used during the run is tried.
void expect_no_secret(const hubtest::Finished& outcome, const std::string& connection_string, long long from,
                      long long to) {
  const std::string all = outcome.out + outcome.err;
  const std::string key = key_of(connection_string);
  EXPECT_EQ(all.find(key), std::string::npos) << "the key is shown";
  EXPECT_EQ(all.find(key.substr(0, 20)), std::string::npos) << "part of the key is shown";
  EXPECT_FALSE(std::regex_search(all, std::regex("sig=[A-Za-z0-9%+/=]{8,}"))) << harness::visible(outcome.err);
  for (long long expiry = from + 3600 - 2; expiry <= to + 3600 + 2; ++expiry) {
    const std::string encoded = hubtest::signature_of(hubtest::script_token(connection_string, expiry));
    const std::string decoded = hubtest::percent_decoded(encoded);  // Base64 as signed
    EXPECT_EQ(all.find(encoded), std::string::npos) << "a signature is shown";
    EXPECT_EQ(all.find(decoded), std::string::npos) << "a signature is shown";
  }
}

struct UnusableCase : harness::Row {
  bool set;
  std::string connection_string;
};

class UnusableConnectionString : public ::testing::TestWithParam<UnusableCase> {};

TEST_P(UnusableConnectionString, ReportsFailureAndWaitsForKey) {
  const UnusableCase& row = GetParam();
  std::map<std::string, std::string> env;
  if (row.set) env["IOTHUB_DEVICE_CONNECTION_STRING"] = row.connection_string;
  const hubtest::Finished outcome = run_skypost("x", env);
  EXPECT_EQ(outcome.out, creating + failure + prompt)
      << harness::describe_difference(creating + failure + prompt, outcome.out);
  EXPECT_TRUE(outcome.exited);
  EXPECT_EQ(outcome.exit_status, 0);
  EXPECT_EQ(outcome.err.find("c2VjcmV0a2V5"), std::string::npos) << "the key is shown";
}

INSTANTIATE_TEST_SUITE_P(
    Skypost, UnusableConnectionString,
    ::testing::Values(UnusableCase{"unset", false, ""}, UnusableCase{"empty", true, ""},
                      UnusableCase{"not_key_value_pairs", true, "just some text"},
                      UnusableCase{"no_device_id", true, "HostName=localhost;SharedAccessKey=c2VjcmV0a2V5"},
                      UnusableCase{"no_host_name", true, "DeviceId=dev;SharedAccessKey=c2VjcmV0a2V5"},
                      UnusableCase{"no_credential", true, "HostName=localhost;DeviceId=dev"}),
    harness::RowName());

TEST(Skypost, SendsFiveMessagesAndCountsFiveConfirmations) {
  const std::string connection_string = add_device("skypost-normal");
  const long long from = static_cast<long long>(std::time(nullptr));
  const hubtest::Finished outcome = run_skypost("\n", env_for(connection_string));
  const long long to = static_cast<long long>(std::time(nullptr));
  ASSERT_TRUE(outcome.exited) << harness::visible(outcome.out) << harness::visible(outcome.err);
  EXPECT_EQ(outcome.exit_status, 0);

  ASSERT_TRUE(outcome.out.ends_with("\r\n" + prompt)) << harness::visible(outcome.out);
  const std::vector<std::string> lines = lines_of(outcome.out, "\r\n");  // the prompt last
  EXPECT_EQ(lines.front(), "Creating IoTHub Device handle");
  std::vector<std::string> sending, confirmations;
  for (const std::string& line : lines) {
    if (line.starts_with("Sending message")) sending.push_back(line);
    if (line.starts_with("Confirmation callback")) confirmations.push_back(line);
  }
  ASSERT_EQ(sending.size(), 5u) << harness::visible(outcome.out);
  ASSERT_EQ(confirmations.size(), 5u) << harness::visible(outcome.out);
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(sending[i], "Sending message " + std::to_string(i + 1) + " to IoTHub");
    EXPECT_EQ(confirmations[i], "Confirmation callback received for message " + std::to_string(i + 1) +
                                    " with result IOTHUB_CLIENT_CONFIRMATION_OK");
  }
  EXPECT_GE(count_lines(lines, "The device client is connected to iothub"), 1u);
  EXPECT_EQ(lines.back(), prompt);
  EXPECT_EQ(lines.size(), 1 + 5 + 5 + count_lines(lines, "The device client is connected to iothub") +
                              count_lines(lines, "The device client has been disconnected") + 1)
      << harness::visible(outcome.out);

  // The monitor's line: device, decoded properties, body.
  const std::string received_line = R"(skypost-normal {"property_key": "property_value"} Hello from Windows Device)";
  const std::string received = hubtest::wait_for_text(hub->watch_output, received_line + "\n", 10s, 5);
  EXPECT_EQ(count_lines(lines_of(received), received_line), 5u) << received;
  expect_no_secret(outcome, connection_string, from, to);

  // The client's trace (logtrace), in the device SDK's form: one line per packet, on standard error.
  const std::regex packet(R"(^(->|<-) \d\d:\d\d:\d\d (.*)$)");
  std::vector<std::string> packets;
  for (const std::string& line : lines_of(outcome.err)) {
    std::smatch m;
    if (std::regex_match(line, m, packet)) packets.push_back(m[1].str() + " " + m[2].str());
  }
  ASSERT_GE(packets.size(), 2u + 5 + 5 + 1) << harness::visible(outcome.err);
  EXPECT_EQ(
      packets[0],
      "-> CONNECT | VER: 4 | KEEPALIVE: 240 | FLAGS: 194 | USERNAME: localhost/skypost-normal/?api-version=2021-04-12 | PWD: XXXX | CLEAN: 1");
  EXPECT_EQ(packets[1], "<- CONNACK | SESSION_PRESENT: false | RETURN_CODE: 0x0");
  for (int id = 1; id <= 5; ++id) {
    EXPECT_EQ(count_lines(packets,
                          "-> PUBLISH | IS_DUP: false | RETAIN: 0 | QOS: DELIVER_AT_LEAST_ONCE | TOPIC_NAME: "
                          "devices/skypost-normal/messages/events/property_key=property_value | PACKET_ID: " +
                              std::to_string(id) + " | PAYLOAD_LEN: 25"),
              1u)
        << harness::visible(outcome.err);
    EXPECT_EQ(count_lines(packets, "<- PUBACK | PACKET_ID: " + std::to_string(id)), 1u)
        << harness::visible(outcome.err);
  }
  EXPECT_EQ(packets.back(), "-> DISCONNECT");
  EXPECT_EQ(outcome.out.find("PWD:"), std::string::npos) << "trace lines belong on standard error";
}

// No connection comes about: the status line says so, nothing is confirmed OK, the hub sees
// nothing, and the client's diagnostic on standard error names the cause.
struct NoConnectionCase : harness::Row {
  bool wrong_key;          // a key the hub does not know for the device
  bool own_ca;             // trust a CA of its own, which did not sign the hub's certificate
  std::string host;        // empty: the hub's own; otherwise a host where no hub listens
  std::string diagnostic;  // a piece of standard error
};

class NoConnection : public ::testing::TestWithParam<NoConnectionCase> {};

TEST_P(NoConnection, IsReportedAndNothingIsConfirmedOk) {
  const NoConnectionCase& row = GetParam();
  const std::string device = "skypost-" + row.name;
  std::string connection_string = add_device(device);
  if (row.wrong_key) connection_string = hubtest::with_key(connection_string, shell("openssl rand -base64 32"));
  if (!row.host.empty()) connection_string = hubtest::with_host(connection_string, row.host);
  std::string trusted = hub->ca_file();
  if (row.own_ca) {
    trusted = hub->path("other-" + row.name + ".crt");
    shell("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout " + hub->path("other.key") +
          " -out " + trusted + " -days 1 -subj /CN=other 2>/dev/null");
  }
  const long long from = static_cast<long long>(std::time(nullptr));
  // skypost waits for its confirmations for ever: the run is ended once every message is queued,
  // the status line has come, and the cause has been named twice (an attempt and its retry).
  const hubtest::Finished outcome =
      run_skypost("\n", env_for(connection_string, trusted), 15s, [&](hubtest::Process& skypost) {
        const std::string out = skypost.out();
        return out.find(sending(5)) != std::string::npos && out.find(disconnected) != std::string::npos &&
               hubtest::count_of(skypost.err(), row.diagnostic) >= 2;
      });
  const long long to = static_cast<long long>(std::time(nullptr));
  EXPECT_TRUE(outcome.done) << harness::visible(outcome.out) << harness::visible(outcome.err);
  EXPECT_TRUE(outcome.out.starts_with(creating)) << harness::visible(outcome.out);
  EXPECT_EQ(count_lines(lines_of(outcome.out, "\r\n"), "Sending message 5 to IoTHub"), 1u)
      << harness::visible(outcome.out);
  EXPECT_NE(outcome.out.find(disconnected), std::string::npos) << harness::visible(outcome.out);
  EXPECT_EQ(outcome.out.find(connected), std::string::npos) << harness::visible(outcome.out);
  EXPECT_EQ(outcome.out.find("IOTHUB_CLIENT_CONFIRMATION_OK"), std::string::npos) << harness::visible(outcome.out);
  EXPECT_NE(outcome.err.find(row.diagnostic), std::string::npos) << harness::visible(outcome.err);
  EXPECT_EQ(read_file(hub->watch_output).find(device), std::string::npos);
  expect_no_secret(outcome, connection_string, from, to);
}

INSTANTIATE_TEST_SUITE_P(Skypost, NoConnection,
                         ::testing::Values(NoConnectionCase{"wrong_key", true, false, "", "CONNACK 5"},
                                           NoConnectionCase{"untrusted_certificate", false, true, "",
                                                            "certificate verify failed"},
                                           NoConnectionCase{"hub_not_there", false, false, "127.0.0.2",
                                                            "127.0.0.2:8883 failed: Connection refused"}),
                         harness::RowName());

// Without SSL_CERT_FILE the system's trust store decides, and it does not hold this run's CA. On
// Windows that store is the system's ROOT store: once the CA is added there, skypost connects.
TEST(Skypost, TheSystemTrustStoreDecidesWithoutSslCertFile) {
  const std::string connection_string = add_device("skypost-system-store");
  // Never connected, skypost waits for ever: the run is ended once the cause has been named.
  const hubtest::Finished untrusted =
      run_skypost("\n", {{"IOTHUB_DEVICE_CONNECTION_STRING", connection_string}}, 15s, [](hubtest::Process& skypost) {
        return skypost.err().find("certificate verify failed") != std::string::npos;
      });
  EXPECT_TRUE(untrusted.done) << harness::visible(untrusted.out) << harness::visible(untrusted.err);
  EXPECT_EQ(untrusted.out.find(connected), std::string::npos) << harness::visible(untrusted.out);
  EXPECT_NE(untrusted.err.find("certificate verify failed"), std::string::npos) << harness::visible(untrusted.err);
  if (!harness::windows_target()) return;

  // The certificate as a registry value of the user's ROOT store: one property record (id 32, the
  // encoded certificate) under a key named by the certificate's SHA-1 hash, as Windows keeps it.
  const std::string der_hex =
      shell("openssl x509 -in " + hub->ca_file() + " -outform DER | od -An -v -tx1 | tr -d ' \n'");
  const std::string sha1 =
      shell("openssl x509 -in " + hub->ca_file() + " -noout -fingerprint -sha1 | sed 's/.*=//; s/://g'");
  ASSERT_FALSE(der_hex.empty());
  ASSERT_EQ(sha1.size(), 40u) << sha1;
  auto little_endian = [](std::size_t value) {
    char text[9];
    std::snprintf(text, sizeof text, "%02zx%02zx%02zx%02zx", value & 0xff, value >> 8 & 0xff, value >> 16 & 0xff,
                  value >> 24 & 0xff);
    return std::string(text);
  };
  const std::string blob = little_endian(32) + little_endian(1) + little_endian(der_hex.size() / 2) + der_hex;
  ASSERT_TRUE(hub->wine->run("reg add 'HKCU\\Software\\Microsoft\\SystemCertificates\\Root\\Certificates\\" + sha1 +
                             "' /v Blob /t REG_BINARY /d " + blob + " /f"));
  // Connected, it ends by itself once its five messages are confirmed (connecting may be slow
  // under Wine).
  const hubtest::Finished trusted = run_skypost("\n", {{"IOTHUB_DEVICE_CONNECTION_STRING", connection_string}}, 60s);
  EXPECT_TRUE(trusted.exited);
  EXPECT_NE(trusted.out.find(connected), std::string::npos)
      << harness::visible(trusted.out) << harness::visible(trusted.err);
  EXPECT_EQ(count_lines(lines_of(trusted.out, "\r\n"),
                        "Confirmation callback received for message 5 with result "
                        "IOTHUB_CLIENT_CONFIRMATION_OK"),
            1u)
      << harness::visible(trusted.out);
}

// ---- Through a scripted client ----

struct ScriptedCase : harness::Row {
  std::string results;   // confirmation results, in order
  std::string statuses;  // status reports before any confirmation
  std::string refuse;
  std::string out;
  std::string err;
  int work_calls;
};

std::string confirmed(int n, const std::string& name) {
  return "Confirmation callback received for message " + std::to_string(n) +
         " with result IOTHUB_CLIENT_CONFIRMATION_" + name + "\r\n";
}
std::string not_queued(int n) {
  return "Message " + std::to_string(n) + " could not be queued and will not be sent\r\n";
}

class Scripted : public ::testing::TestWithParam<ScriptedCase> {};

TEST_P(Scripted, PrintsAndCallsAsExpected) {
  const ScriptedCase& row = GetParam();
  const std::string log = hub->path("calls-" + row.name + ".log");
  const hubtest::Finished outcome =
      hubtest::run(hubtest::Command{.argv = {SKYPOST_SCRIPTED},
                                    .env = {{"IOTHUB_DEVICE_CONNECTION_STRING",
                                             "HostName=h;DeviceId=d;SharedAccessKey=c2VjcmV0a2V5"},
                                            {"SKYPOST_FAKE_LOG", log},
                                            {"SKYPOST_FAKE_RESULTS", row.results},
                                            {"SKYPOST_FAKE_STATUS", row.statuses},
                                            {"SKYPOST_FAKE_REFUSE", row.refuse}},
                                    .unset = {"SSL_CERT_FILE", "SSL_CERT_DIR"},
                                    .input = "\n"},
                   20s);
  EXPECT_EQ(outcome.out, row.out) << harness::describe_difference(row.out, outcome.out);
  EXPECT_EQ(outcome.err, row.err) << harness::describe_difference(row.err, outcome.err);
  EXPECT_TRUE(outcome.exited);
  EXPECT_EQ(outcome.exit_status, 0);

  const std::vector<std::string> calls = lines_of(read_file(log));
  ASSERT_GE(calls.size(), 3u);
  EXPECT_EQ(calls[0], "init");
  EXPECT_EQ(calls[1], "create string mqtt");
  EXPECT_EQ(calls.back(), "deinit");
  if (row.refuse == "client") {
    EXPECT_EQ(calls.size(), 3u);
    return;
  }
  EXPECT_EQ(calls[2], std::string("option ") + OPTION_LOG_TRACE + " true");
  EXPECT_EQ(calls[3], "status_callback null");
  EXPECT_EQ(calls[calls.size() - 2], "destroy");
  EXPECT_EQ(count_lines(calls, "work"), static_cast<std::size_t>(row.work_calls));
  EXPECT_EQ(count_lines(calls, "sleep 1"), static_cast<std::size_t>(row.work_calls));
  EXPECT_EQ(count_lines(calls, "message_create Hello from Windows Device"), count_lines(calls, "message_destroy"));
  EXPECT_EQ(count_lines(calls, "send Hello from Windows Device property_key=property_value null") +
                count_lines(calls, "send refused"),
            5u - count_lines(calls, "message_create refused") - count_lines(calls, "property refused"));
  // Every pass ends with one work call and one pause, in that order.
  for (std::size_t i = 0; i + 1 < calls.size(); ++i) {
    if (calls[i] == "work") {
      EXPECT_EQ(calls[i + 1], "sleep 1") << "call " << i;
    }
  }
}

const std::string ok5 = sending(1) + confirmed(1, "OK") + sending(2) + confirmed(2, "OK") + sending(3) +
                        confirmed(3, "OK") + sending(4) + confirmed(4, "OK") + sending(5) + confirmed(5, "OK");

INSTANTIATE_TEST_SUITE_P(
    Skypost, Scripted,
    ::testing::Values(
        // The fifth confirmation arrives in the fifth pass; the loop still runs a sixth.
        ScriptedCase{"all_ok", "", "", "", creating + ok5 + prompt, "", 6},
        ScriptedCase{"every_result_counts", "0,1,2,3,4", "", "",
                     creating + sending(1) + confirmed(1, "OK") + sending(2) + confirmed(2, "BECAUSE_DESTROY") +
                         sending(3) + confirmed(3, "MESSAGE_TIMEOUT") + sending(4) + confirmed(4, "ERROR") +
                         sending(5) + "Confirmation callback received for message 5 with result NULL\r\n" + prompt,
                     "", 6},
        ScriptedCase{"status_reports_then_late_confirmations", "", "1,0,1", "",
                     creating + sending(1) + disconnected + sending(2) + connected + sending(3) + disconnected +
                         sending(4) + confirmed(1, "OK") + sending(5) + confirmed(2, "OK") + confirmed(3, "OK") +
                         confirmed(4, "OK") + confirmed(5, "OK") + prompt,
                     "", 9},
        ScriptedCase{"send_refused", "", "", "send:3",
                     creating + sending(1) + confirmed(1, "OK") + sending(2) + confirmed(2, "OK") + sending(3) +
                         sending(4) + confirmed(3, "OK") + sending(5) + confirmed(4, "OK") + prompt,
                     not_queued(3), 6},
        ScriptedCase{"message_not_created", "", "", "create:2",
                     creating + sending(1) + confirmed(1, "OK") + sending(3) + confirmed(2, "OK") + sending(4) +
                         confirmed(3, "OK") + sending(5) + confirmed(4, "OK") + prompt,
                     not_queued(2), 6},
        ScriptedCase{"property_refused", "", "", "property:5",
                     creating + sending(1) + confirmed(1, "OK") + sending(2) + confirmed(2, "OK") + sending(3) +
                         confirmed(3, "OK") + sending(4) + confirmed(4, "OK") + prompt,
                     not_queued(5), 6},
        ScriptedCase{"client_not_created", "", "", "client", creating + failure + prompt, "", 0}),
    harness::RowName());

}  // namespace
