// The device client against the local hub (hubsim), through the test driver hub_driver, which
// prints every callback as a line. Each test starts its own hub (hubtest::LocalHub) in a fresh
// state folder.
// Long timers (republish after 60 s, time-out after 120 s, keep-alive) are watched by running the
// driver on a sped-up clock (libfaketime); the hub itself runs in real time. A run that would
// otherwise go on to a fixed end is ended (SIGTERM, see hub_driver.cpp) once it has shown what
// the test waits for.
#include "local_hub.h"
#include "process.h"
#include "run_program.h"
#include "hubcodec/sas.h"
#include "scripted_peer.h"
#include "table.h"
#include "text_helpers.h"

#include <gtest/gtest.h>

#include <netdb.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <regex>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

using hubtest::count_of;
using hubtest::key_of;
using hubtest::lines_of;
using hubtest::read_file;
using hubtest::shell;
using hubtest::wait_until;

// What the driver printed, parsed.
struct DriverRun {
  std::string out, err;
  std::vector<std::pair<std::string, std::string>> statuses;  // (status, reason)
  std::map<int, std::vector<std::string>> confirms;           // message number -> results
  std::vector<int> confirm_order;
  std::map<std::string, long long> summary;
  bool summary_last = false;  // nothing was printed after the summary (after Destroy)

  bool has_status(const std::string& status, const std::string& reason) const {
    for (const auto& s : statuses)
      if (s.first == status && s.second == reason) return true;
    return false;
  }
};

DriverRun parse_run(const std::string& out, const std::string& err) {
  DriverRun r;
  r.out = out;
  r.err = err;
  auto lines = lines_of(out);
  for (std::size_t i = 0; i < lines.size(); ++i) {
    std::istringstream in(lines[i]);
    std::string word;
    in >> word;
    if (word == "status") {
      std::string status, reason;
      in >> status >> reason;
      r.statuses.emplace_back(status, reason);
    } else if (word == "confirm") {
      int n = 0;
      std::string result;
      in >> n >> result;
      r.confirms[n].push_back(result);
      r.confirm_order.push_back(n);
    } else if (word == "summary") {
      for (std::string pair; in >> pair;) {
        auto eq = pair.find('=');
        r.summary[pair.substr(0, eq)] = std::stoll(pair.substr(eq + 1));
      }
      r.summary_last = i + 1 == lines.size();
    }
  }
  return r;
}

// A condition on what the driver has printed so far.
using Until = std::function<bool(const DriverRun&)>;

class HubClient : public testing::Test {
 protected:
  hubtest::LocalHub hub;  // its state folder also holds the test's own files
  int monitors = 0;

  // A fixture whose tests talk to a scripted peer instead starts no hub.
  virtual bool wants_hub() const { return true; }
  void SetUp() override {
    if (wants_hub()) {
      ASSERT_NO_FATAL_FAILURE(hub.start());
    }
  }

  std::string add_device(const std::string& id) { return hub.add_device(id); }
  // Starts a text monitor and waits until it is subscribed; its lines are read with hub.seen().
  void watch() { hub.watch("watch" + std::to_string(++monitors) + ".out"); }
  std::map<std::string, std::string> client_env(const std::string& connection_string) const {
    return {{"IOTHUB_DEVICE_CONNECTION_STRING", connection_string},
            {"SSL_CERT_FILE", hub.ca_file()},
            {"ASAN_OPTIONS", "verify_asan_link_order=0:detect_leaks=1"}};
  }
  // The driver with these arguments, under a launcher (a faked clock, valgrind, ...).
  hubtest::Command driver(const std::string& connection_string, const std::vector<std::string>& args,
                          const std::vector<std::string>& launcher = {}) const {
    hubtest::Command command{.argv = launcher, .env = client_env(connection_string)};
    command.argv.push_back(HUB_DRIVER_PATH);
    command.argv.insert(command.argv.end(), args.begin(), args.end());
    return command;
  }
  // What the driver and the files of the test's folder show; asked whenever one of them changes.
  bool wait_for_run(hubtest::Process& process, const Until& until, std::chrono::milliseconds limit) {
    return process.wait_until([&] { return until(parse_run(process.out(), process.err())); }, limit, {hub.state()});
  }
  // Runs the driver to its end (status 0 expected). With `until`, the run is ended (SIGTERM, as
  // its --seconds would end it) as soon as what it printed, or a file of the test's folder (a
  // peer's log), shows what the test waits for.
  DriverRun drive(const hubtest::Command& command, std::chrono::milliseconds limit = 60s, const Until& until = {}) {
    hubtest::Process process(command);
    if (until) {
      EXPECT_TRUE(wait_for_run(process, until, limit))
          << "the run did not come to what the test waits for\n" << process.out() << process.err();
      process.signal(SIGTERM);
    }
    EXPECT_TRUE(process.wait(limit)) << "the driver still ran after " << limit.count() << " ms";
    process.end();
    EXPECT_TRUE(process.exited()) << process.err();
    EXPECT_EQ(process.exit_status(), 0) << process.err();
    return parse_run(process.out(), process.err());
  }
  DriverRun drive(const std::string& connection_string, const std::vector<std::string>& args,
                  const std::vector<std::string>& launcher = {}, std::chrono::milliseconds limit = 60s,
                  const Until& until = {}) {
    return drive(driver(connection_string, args, launcher), limit, until);
  }
  std::unique_ptr<hubtest::Process> drive_in_background(const std::string& connection_string,
                                                        const std::vector<std::string>& args,
                                                        const std::vector<std::string>& launcher = {}) {
    return std::make_unique<hubtest::Process>(driver(connection_string, args, launcher));
  }
  // Ends a run in the background as --seconds would (SIGTERM) and gives what it printed; it must
  // end with status 0.
  DriverRun finish(hubtest::Process& process, std::chrono::milliseconds limit = 30s) {
    process.signal(SIGTERM);
    return finish_by_itself(process, limit);
  }
  DriverRun finish_by_itself(hubtest::Process& process, std::chrono::milliseconds limit = 30s) {
    EXPECT_TRUE(process.wait(limit)) << "the driver still ran after " << limit.count() << " ms";
    process.end();
    EXPECT_TRUE(process.exited()) << process.err();
    EXPECT_EQ(process.exit_status(), 0) << process.err();
    return parse_run(process.out(), process.err());
  }
  // Pauses the hub once the driver has printed `before`, until it prints `during`; then lets it go on.
  void pause_hub_between(hubtest::Process& driver, const std::string& before, const std::string& during,
                         std::chrono::milliseconds limit) {
    ASSERT_TRUE(driver.wait_for(before, 15s)) << driver.out() << driver.err();
    hub.freeze();
    const bool seen = driver.wait_for(during, limit);
    hub.thaw();
    ASSERT_TRUE(seen) << driver.out() << driver.err();
  }
};

std::size_t count_status(const DriverRun& r, const std::string& status, const std::string& reason) {
  return static_cast<std::size_t>(
      std::count(r.statuses.begin(), r.statuses.end(), std::make_pair(status, reason)));
}

const std::vector<std::string> fast_clock = harness::faked_clock("+0 x10");

void expect_each_confirmed_once(const DriverRun& r, int count, const std::string& result) {
  EXPECT_EQ(r.confirms.size(), static_cast<std::size_t>(count)) << r.out;
  for (int i = 1; i <= count; ++i) {
    auto it = r.confirms.find(i);
    ASSERT_NE(it, r.confirms.end()) << "message " << i << " never confirmed\n" << r.out;
    ASSERT_EQ(it->second.size(), 1u) << "message " << i << " confirmed more than once\n" << r.out;
    EXPECT_EQ(it->second[0], result) << "message " << i << "\n" << r.out;
  }
}

TEST_F(HubClient, DeliversInOrderAndTheHubSeesBodiesAndProperties) {
  std::string cs = add_device("dev1");
  watch();
  DriverRun r = drive(cs, {"--count", "5", "--property", "kind=a b&c"});
  ASSERT_FALSE(r.statuses.empty()) << r.out << r.err;
  EXPECT_EQ(r.statuses[0], std::make_pair(std::string("AUTHENTICATED"), std::string("OK")));
  expect_each_confirmed_once(r, 5, "OK");
  EXPECT_EQ(r.confirm_order, (std::vector<int>{1, 2, 3, 4, 5}));
  // The monitor gets them in order, as the hub took them: the last one comes last.
  const std::string received = hub.seen_once_it_holds("dev1 {\"index\": \"5\", \"kind\": \"a b&c\"} message 5\n");
  for (int i = 1; i <= 5; ++i) {
    std::string line =
        "dev1 {\"index\": \"" + std::to_string(i) + "\", \"kind\": \"a b&c\"} message " + std::to_string(i) + "\n";
    EXPECT_NE(received.find(line), std::string::npos) << line << "not in\n" << received;
  }
}

TEST_F(HubClient, WrongKeyIsRefusedAsBadCredential) {
  std::string cs = add_device("dev1");
  std::string other = add_device("dev2");
  std::string wrong = hubtest::with_key(cs, key_of(other));
  DriverRun r = drive(wrong, {"--count", "2", "--seconds", "30"}, {}, 60s,
                      [](const DriverRun& run) { return run.has_status("UNAUTHENTICATED", "BAD_CREDENTIAL"); });
  EXPECT_TRUE(r.has_status("UNAUTHENTICATED", "BAD_CREDENTIAL")) << r.out;
  EXPECT_FALSE(r.has_status("AUTHENTICATED", "OK")) << r.out;
  EXPECT_EQ(r.summary["ok"], 0) << r.out;
  EXPECT_EQ(r.summary["confirmed"], 2) << r.out;
  EXPECT_EQ(r.err.find(key_of(other)), std::string::npos);
}

// Forged and expired tokens, and a device writing to another's topic, sent with mosquitto_pub.
class HubRefusals : public HubClient {
 protected:
  // Exit status of one QoS 1 publish; the password goes through an options file, not the command line.
  int publish(const std::string& device, const std::string& password, const std::string& topic,
              const std::string& body) {
    fs::path dir = hub.path("pub-" + std::to_string(++publishes));
    fs::create_directories(dir);
    std::ofstream(dir / "mosquitto_pub") << "-P " << password << "\n";
    const hubtest::Finished run = hubtest::run(
        hubtest::Command{.argv = {"mosquitto_pub", "-h", "localhost", "-p", "8883", "--cafile", hub.ca_file(), "-V",
                                  "mqttv311", "-q", "1", "-i", device, "-u",
                                  "localhost/" + device + "/?api-version=2021-04-12", "-t", topic, "-m", body},
                         .env = {{"XDG_CONFIG_HOME", dir.string()}}},
        30s);
    return run.exited ? run.exit_status : -1;
  }
  int publishes = 0;
};

TEST_F(HubRefusals, ForgedExpiredAndForeignTopicAreRefused) {
  std::string cs1 = add_device("dev1");
  std::string cs2 = add_device("dev2");
  watch();
  std::int64_t later = std::time(nullptr) + 600;
  std::string good = *hubcodec::make_sas_token("localhost", "dev1", key_of(cs1), later);
  std::string forged = *hubcodec::make_sas_token("localhost", "dev1", key_of(cs2), later);
  std::string expired = *hubcodec::make_sas_token("localhost", "dev1", key_of(cs1), std::time(nullptr) - 5);
  std::string own = "devices/dev1/messages/events/";

  EXPECT_NE(publish("dev1", forged, own + "case=forged", "x"), 0);
  EXPECT_NE(publish("dev1", expired, own + "case=expired", "x"), 0);
  EXPECT_NE(publish("dev2", good, "devices/dev2/messages/events/case=borrowed", "x"), 0);
  publish("dev1", good, "devices/dev2/messages/events/case=foreign", "x");
  EXPECT_EQ(publish("dev1", good, own + "case=control", "x"), 0);

  // Each publish ended once the hub had answered it; the control message, taken last, comes to
  // the monitor after anything the hub took before it.
  const std::string received = hub.seen_once_it_holds("dev1 {\"case\": \"control\"} x");
  EXPECT_NE(received.find("dev1 {\"case\": \"control\"} x"), std::string::npos) << received;
  for (const char* refused : {"forged", "expired", "borrowed", "foreign"})
    EXPECT_EQ(received.find(std::string("\"case\": \"") + refused + "\""), std::string::npos)
        << refused << " reached the hub:\n"
        << received;
}

TEST_F(HubClient, HubDownAtStartBacksOffWithoutBusyLoopThenConnects) {
  std::string cs = add_device("dev1");
  hub.stop();
  auto driver = drive_in_background(cs, {"--count", "1", "--seconds", "30"});
  // Down while two attempts fail, a back-off apart; then it comes up.
  ASSERT_TRUE(driver->wait_for("failed: ", 15s, 2)) << driver->err();
  hub.start();
  DriverRun r = finish_by_itself(*driver, 40s);
  ASSERT_GE(r.statuses.size(), 2u) << r.out << r.err;
  EXPECT_EQ(r.statuses[0], std::make_pair(std::string("UNAUTHENTICATED"), std::string("NO_NETWORK")));
  EXPECT_EQ(r.statuses.back(), std::make_pair(std::string("AUTHENTICATED"), std::string("OK")));
  expect_each_confirmed_once(r, 1, "OK");
  // Back-off: a few attempts while the hub was down, not one per DoWork.
  const std::size_t attempts = count_of(r.err, "failed: ");
  EXPECT_GE(attempts, 2u) << r.err;
  EXPECT_LE(attempts, 6u) << r.err;
  // A busy loop would use a whole core; waiting costs next to nothing.
  EXPECT_LT(r.summary["cpu_ms"] * 4, r.summary["wall_ms"]) << r.out;
}

TEST_F(HubClient, HubRestartedMidRunEveryMessageConfirmedOnceAndSeen) {
  std::string cs = add_device("dev1");
  watch();
  // Messages 5 to 20 wait for the test's signal, so that however slowly this machine runs, they go
  // out only once the broker is frozen.
  auto driver = drive_in_background(cs, {"--count", "20", "--spread-ms", "250", "--seconds", "50", "--hold-from", "5"});
  ASSERT_TRUE(driver->wait_for("confirm 4 ", 10s));
  const auto line_of = [](int i) {
    return "dev1 {\"index\": \"" + std::to_string(i) + "\"} message " + std::to_string(i) + "\n";
  };
  // Every message confirmed so far is in the monitors' output.
  const auto confirmed_are_seen = [&] {
    const std::string received = hub.seen();
    for (const auto& [number, results] : parse_run(driver->out(), driver->err()).confirms) {
      if (received.find(line_of(number)) == std::string::npos) return false;
    }
    return true;
  };
  // The broker is frozen, then killed: it acknowledges nothing more, and what it sent before is in
  // the connections already, where the driver and the monitor still read it. The hub is stopped
  // once the driver has seen the connection end (every acknowledgement before it taken in) and
  // failed an attempt on the hub that is gone, and the monitor has shown what was confirmed.
  hub.freeze();
  driver->signal(SIGUSR1);
  hub.kill_broker();
  ASSERT_TRUE(driver->wait_until(
      [&] {
        const std::string err = driver->err();
        const std::size_t lost = err.find("connection to the hub lost");
        return lost != std::string::npos && err.find("failed: ", lost) != std::string::npos;
      },
      15s))
      << driver->out() << driver->err();
  EXPECT_TRUE(driver->wait_until(confirmed_are_seen, 10s, {hub.state()})) << hub.seen();
  hub.stop();
  // The device is kept out until the new monitor listens, so that the monitor sees everything.
  hub.set_device_enabled("dev1", false);
  hub.start();
  watch();
  hub.set_device_enabled("dev1", true);
  DriverRun r = finish_by_itself(*driver, 60s);
  expect_each_confirmed_once(r, 20, "OK");
  EXPECT_TRUE(r.has_status("UNAUTHENTICATED", "COMMUNICATION_ERROR")) << r.out;
  EXPECT_EQ(r.statuses.back(), std::make_pair(std::string("AUTHENTICATED"), std::string("OK")));
  std::string received;
  wait_until(
      [&] {
        received = hub.seen();
        for (int i = 1; i <= 20; ++i) {
          if (received.find(line_of(i)) == std::string::npos) return false;
        }
        return true;
      },
      10s, {hub.state()});
  for (int i = 1; i <= 20; ++i) {
    EXPECT_NE(received.find(line_of(i)), std::string::npos) << "message " << i << " never reached the hub\n" << received;
  }
}

TEST_F(HubClient, RenewsTheTokenBeforeTheHubCutsItOff) {
  std::string cs = add_device("dev1");
  // Renewed 8 s after each token was made, 2 s before the hub would cut the connection; a message
  // every second, past the second renewal (about 16 s in), until that renewal's connection is up.
  DriverRun r = drive(cs, {"--count", "18", "--spread-ms", "1000", "--lifetime", "10", "--linger-ms", "60000"}, {},
                      60s, [](const DriverRun& run) {
                        return run.confirms.size() == 18 &&
                               count_status(run, "UNAUTHENTICATED", "EXPIRED_SAS_TOKEN") >= 2 &&
                               run.statuses.back() == std::make_pair(std::string("AUTHENTICATED"), std::string("OK"));
                      });
  expect_each_confirmed_once(r, 18, "OK");
  int renewals = 0;
  for (const auto& s : r.statuses) renewals += s.second == "EXPIRED_SAS_TOKEN";
  EXPECT_GE(renewals, 2) << r.out;
  EXPECT_FALSE(r.has_status("UNAUTHENTICATED", "COMMUNICATION_ERROR")) << "the hub cut the connection\n" << r.out;
  EXPECT_EQ(r.statuses.back(), std::make_pair(std::string("AUTHENTICATED"), std::string("OK")));
}

TEST_F(HubClient, RenewsTheTokenAtFourFifthsOfItsLife) {
  std::string cs = add_device("dev1");
  // Ten times faster: a token of 100 s (expiry in whole seconds) is renewed 79.2 to 80 s after it
  // was made, and the next one is made at once; the hub, in real time, never sees one expire.
  // The renewals are then about 80 s apart on the driver's clock, whatever the machine's speed.
  // The run ends once the second renewal has connected again.
  DriverRun r = drive(cs, {"--count", "1", "--linger-ms", "175000", "--seconds", "200", "--lifetime", "100"},
                      fast_clock, 60s, [](const DriverRun& run) {
                        return count_status(run, "UNAUTHENTICATED", "EXPIRED_SAS_TOKEN") == 2 &&
                               run.statuses.back() == std::make_pair(std::string("AUTHENTICATED"), std::string("OK"));
                      });
  expect_each_confirmed_once(r, 1, "OK");
  std::vector<long long> renewed_at{0};
  const std::regex renewal(R"(^status UNAUTHENTICATED EXPIRED_SAS_TOKEN (\d+)$)");
  for (const std::string& line : lines_of(r.out)) {
    std::smatch m;
    if (std::regex_match(line, m, renewal)) renewed_at.push_back(std::stoll(m[1]));
  }
  ASSERT_EQ(renewed_at.size(), 3u) << r.out;
  for (std::size_t i = 1; i < renewed_at.size(); ++i) {
    const long long gap = renewed_at[i] - renewed_at[i - 1];
    EXPECT_GE(gap, 77000) << "renewal " << i << "\n" << r.out;
    // A loaded machine (the sanitizer build beside other tests) runs late on the sped-up clock;
    // renewal at nine tenths of the life or at the cut still falls outside.
    EXPECT_LE(gap, 88000) << "renewal " << i << "\n" << r.out;
  }
  EXPECT_FALSE(r.has_status("UNAUTHENTICATED", "COMMUNICATION_ERROR")) << r.out;
}

TEST_F(HubClient, DestroyConfirmsPendingMessagesOnceAndCallsNothingAfter) {
  std::string cs = add_device("dev1");
  hub.stop();
  DriverRun r = drive(cs, {"--count", "3", "--destroy-at-ms", "1500"});
  expect_each_confirmed_once(r, 3, "BECAUSE_DESTROY");
  EXPECT_TRUE(r.summary_last) << r.out;
}

TEST_F(HubClient, UntrustedServerCertificateGetsNoConnection) {
  std::string cs = add_device("dev1");
  watch();
  hubtest::Command command = driver(cs, {"--count", "1", "--seconds", "30"});
  // A CA of its own that did not sign the hub's certificate.
  shell("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout " + hub.path("other.key") +
        " -out " + hub.path("other.crt") + " -days 1 -subj /CN=other 2>/dev/null");
  command.env["SSL_CERT_FILE"] = hub.path("other.crt");
  DriverRun r = drive(command, 20s, [](const DriverRun& run) {
    return run.has_status("UNAUTHENTICATED", "NO_NETWORK") && run.err.find("certificate verify failed") != std::string::npos;
  });
  EXPECT_TRUE(r.has_status("UNAUTHENTICATED", "NO_NETWORK")) << r.out;
  EXPECT_FALSE(r.has_status("AUTHENTICATED", "OK")) << r.out;
  EXPECT_NE(r.err.find("certificate verify failed"), std::string::npos) << r.err;
  expect_each_confirmed_once(r, 1, "BECAUSE_DESTROY");
  EXPECT_EQ(hub.seen().find("dev1"), std::string::npos);
}

TEST_F(HubClient, TraceShowsEveryPacketAndNoSecret) {
  std::string cs = add_device("dev1");
  DriverRun r = drive(cs, {"--count", "5", "--trace"});
  expect_each_confirmed_once(r, 5, "OK");
  std::string all = r.out + r.err;
  EXPECT_EQ(all.find(key_of(cs)), std::string::npos) << "the key appears";
  EXPECT_EQ(all.find("SharedAccessSignature"), std::string::npos) << "a token appears";
  EXPECT_EQ(all.find("sig="), std::string::npos) << "a signature appears";
  // The device SDK's form: direction, time of day, packet and its fields.
  std::regex time(R"(^(->|<-) \d\d:\d\d:\d\d )");
  std::vector<std::string> packets;
  for (const std::string& line : lines_of(r.err)) {
    if (std::regex_search(line, time)) packets.push_back(line.substr(12));
  }
  std::vector<std::string> expected = {
      "CONNECT | VER: 4 | KEEPALIVE: 240 | FLAGS: 194 | USERNAME: localhost/dev1/?api-version=2021-04-12 | PWD: XXXX | CLEAN: 1",
      "CONNACK | SESSION_PRESENT: false | RETURN_CODE: 0x0"};
  ASSERT_GE(packets.size(), 2u) << r.err;
  EXPECT_EQ(std::vector<std::string>(packets.begin(), packets.begin() + 2), expected) << r.err;
  for (int i = 1; i <= 5; ++i) {
    EXPECT_EQ(count_of(r.err,
                       " PUBLISH | IS_DUP: false | RETAIN: 0 | QOS: DELIVER_AT_LEAST_ONCE | TOPIC_NAME: "
                       "devices/dev1/messages/events/index=" +
                           std::to_string(i) + " | PACKET_ID: " + std::to_string(i) + " | PAYLOAD_LEN: 9\n"),
              1u)
        << r.err;
    EXPECT_EQ(count_of(r.err, " PUBACK | PACKET_ID: " + std::to_string(i) + "\n"), 1u) << r.err;
  }
  EXPECT_EQ(packets.back(), "DISCONNECT") << r.err;
  EXPECT_EQ(count_of(r.err, " DISCONNECT"), 1u) << r.err;
  // Trace lines only go to standard error.
  EXPECT_EQ(r.out.find("-> "), std::string::npos) << r.out;
}

TEST_F(HubClient, RepublishesWithDupAfterSixtySecondsWithoutPuback) {
  std::string cs = add_device("dev1");
  // Ten times faster: message 2 goes out once the hub is paused and is republished 60 s later, on
  // a new connection. The hub is let go on once the client has left the connection the first
  // PUBLISH went out on: a PUBACK there would confirm the message without a republish.
  auto driver = drive_in_background(cs, {"--count", "2", "--hold-from", "2", "--seconds", "200", "--trace"}, fast_clock);
  ASSERT_TRUE(driver->wait_for("confirm 1 OK", 15s)) << driver->out() << driver->err();
  hub.freeze();
  driver->signal(SIGUSR1);
  const bool left = driver->wait_until(
      [&] {
        return driver->err().find("no PUBACK within 60 s") != std::string::npos &&
               driver->out().find("status UNAUTHENTICATED COMMUNICATION_ERROR") != std::string::npos;
      },
      15s);
  hub.thaw();
  ASSERT_TRUE(left) << driver->out() << driver->err();
  DriverRun r = finish_by_itself(*driver, 30s);
  expect_each_confirmed_once(r, 2, "OK");
  EXPECT_EQ(count_of(r.err,
                     " PUBLISH | IS_DUP: true | RETAIN: 0 | QOS: DELIVER_AT_LEAST_ONCE | TOPIC_NAME: "
                     "devices/dev1/messages/events/index=2 | PACKET_ID: 2 "),
            1u)
      << r.err;
  EXPECT_TRUE(r.has_status("UNAUTHENTICATED", "COMMUNICATION_ERROR")) << r.out;
}

TEST_F(HubClient, MessageWithoutPubackTimesOutAfterTwoMinutesExactlyOnce) {
  std::string cs = add_device("dev1");
  // Ten times faster: message 2 goes out once the hub is paused and times out 120 s later.
  auto driver = drive_in_background(
      cs, {"--count", "2", "--hold-from", "2", "--seconds", "250", "--linger-ms", "80000", "--trace"}, fast_clock);
  ASSERT_TRUE(driver->wait_for("confirm 1 OK", 15s)) << driver->out() << driver->err();
  hub.freeze();
  driver->signal(SIGUSR1);
  const bool timed_out = driver->wait_for("confirm 2 MESSAGE_TIMEOUT", 25s);
  hub.thaw();
  ASSERT_TRUE(timed_out) << driver->out() << driver->err();
  // Once the hub answers again the client reconnects; message 2, confirmed already, is not sent
  // again (its one PUBLISH went out to the paused hub; the reconnection 60 s later got no
  // CONNACK, so nothing was resent then).
  ASSERT_TRUE(driver->wait_for("status AUTHENTICATED OK", 15s, 2)) << driver->out();
  DriverRun r = finish(*driver);
  ASSERT_EQ(r.confirms.size(), 2u) << r.out;
  EXPECT_EQ(r.confirms[1], std::vector<std::string>{"OK"});
  EXPECT_EQ(r.confirms[2], std::vector<std::string>{"MESSAGE_TIMEOUT"});
  EXPECT_EQ(count_of(r.err, "TOPIC_NAME: devices/dev1/messages/events/index=2 "), 1u) << r.err;
}

TEST_F(HubClient, NoPingResponseIsReportedAndTheClientComesBack) {
  std::string cs = add_device("dev1");
  // Forty times faster: PINGREQ after 240 s of silence, give up 240 s later.
  auto driver = drive_in_background(cs, {"--count", "1", "--seconds", "1000", "--linger-ms", "1000000", "--trace"},
                                    harness::faked_clock("+0 x40"));
  ASSERT_NO_FATAL_FAILURE(pause_hub_between(*driver, " PINGRESP", "NO_PING_RESPONSE", 20s));
  ASSERT_TRUE(driver->wait_for("status AUTHENTICATED OK", 15s, 2)) << driver->out();
  DriverRun r = finish(*driver);
  EXPECT_GE(count_of(r.err, " PINGREQ\n"), 2u) << r.err;
  EXPECT_EQ(r.statuses.back(), std::make_pair(std::string("AUTHENTICATED"), std::string("OK")));
  expect_each_confirmed_once(r, 1, "OK");
}

TEST_F(HubClient, RunsCleanUnderValgrind) {
#ifdef HUBCLIENT_SANITIZED
  GTEST_SKIP() << "valgrind cannot run a sanitizer build; the release build runs this test";
#else
  std::string cs = add_device("dev1");
  // drive() expects status 0: valgrind's is 99 after an error or a leak.
  DriverRun r = drive(cs, {"--count", "3", "--trace"},
                      {"valgrind", "--error-exitcode=99", "--leak-check=full",
                       "--errors-for-leak-kinds=definite,indirect", "--quiet"},
                      120s);
  expect_each_confirmed_once(r, 3, "OK");
#endif
}

// ---- many messages, sizes, calls from callbacks (against the local hub) ----

TEST_F(HubClient, SeventyThousandMessagesAtOnceAreEachConfirmedOnceInOrder) {
  // More than the 65535 packet ids: the client hands only a window of them to libmosquitto. The
  // hub cuts off a device over 100 messages a second by default: this one may send them all in one.
  hub.stop();
  ASSERT_NO_FATAL_FAILURE(hub.start({"--telemetry-limit", "100000"}));
  std::string cs = add_device("dev1");
  DriverRun r = drive(cs, {"--count", "70000", "--seconds", "150"}, {}, 170s);
  EXPECT_EQ(r.summary["ok"], 70000) << r.err;
  ASSERT_EQ(r.confirm_order.size(), 70000u);
  for (int i = 0; i < 70000; ++i) ASSERT_EQ(r.confirm_order[i], i + 1) << "confirmation " << i;
}

TEST_F(HubClient, TheLargestMessageIsDeliveredAndOneByteMoreIsRefused) {
  std::string cs = add_device("dev1");
  watch();
  // Topic "devices/dev1/messages/events/index=1" (36 bytes): 262144 - 1 - 3 - 2 - 36 - 2.
  DriverRun largest = drive(cs, {"--count", "1", "--body-bytes", "262100"});
  expect_each_confirmed_once(largest, 1, "OK");
  // Refused at once: nothing is left to send or confirm.
  DriverRun larger = drive(cs, {"--count", "1", "--body-bytes", "262101", "--seconds", "30"}, {}, 60s,
                           [](const DriverRun& run) { return run.out.find("send refused 1") != std::string::npos; });
  EXPECT_NE(larger.out.find("send refused 1"), std::string::npos) << larger.out;
  EXPECT_TRUE(larger.confirms.empty()) << larger.out;
  const std::string largest_line = "dev1 {\"index\": \"1\"} " + std::string(262100, 'x') + "\n";
  EXPECT_EQ(count_of(hub.seen_once_it_holds(largest_line), largest_line), 1u);
}

TEST_F(HubClient, DestroyFromAConfirmationCallbackConfirmsTheRestOnceAndReturns) {
  std::string cs = add_device("dev1");
  DriverRun r = drive(cs, {"--count", "200", "--destroy-in-confirm", "3"});
  EXPECT_NE(r.out.find("destroyed in confirmation callback"), std::string::npos) << r.out;
  ASSERT_EQ(r.confirms.size(), 200u) << r.out;
  // Messages 1 to 3 were confirmed OK; Destroy, carried out once message 3's callback returned,
  // confirmed every other message once with BECAUSE_DESTROY and nothing came after it.
  std::vector<std::string> in_order;
  for (int n : r.confirm_order) {
    ASSERT_EQ(r.confirms[n].size(), 1u) << "message " << n << "\n" << r.out;
    in_order.push_back(r.confirms[n][0]);
  }
  std::vector<std::string> expected(200, "BECAUSE_DESTROY");
  expected[0] = expected[1] = expected[2] = "OK";
  EXPECT_EQ(in_order, expected) << r.out;
  EXPECT_EQ(std::vector<int>(r.confirm_order.begin(), r.confirm_order.begin() + 3), (std::vector<int>{1, 2, 3}));
  EXPECT_TRUE(r.summary_last) << r.out;
}

TEST_F(HubClient, DestroyFromTheStatusCallbackConfirmsEveryMessageOnce) {
  std::string cs = add_device("dev1");
  DriverRun r = drive(cs, {"--count", "3", "--destroy-in-status"});
  EXPECT_EQ(r.statuses, (std::vector<std::pair<std::string, std::string>>{{"AUTHENTICATED", "OK"}})) << r.out;
  expect_each_confirmed_once(r, 3, "BECAUSE_DESTROY");
  EXPECT_TRUE(r.summary_last) << r.out;
}

// ---- direct methods, twins and cloud-to-device messages, through hubsim's own scripts ----
// The driver runs with the packet trace, so that a test calls the device only once the hub has
// acknowledged its subscriptions (SUBACK) on the connection in question.

// invoke-method.sh's answer with its spaces taken out (the payloads here hold none of their own).
std::string compact(std::string text) {
  std::erase(text, ' ');
  return text;
}

class DeviceSide : public HubClient {
 protected:
  std::unique_ptr<hubtest::Process> device(const std::vector<std::string>& options) {
    std::vector<std::string> args = {"--count", "0", "--linger-ms", "600000", "--seconds", "200", "--trace"};
    args.insert(args.end(), options.begin(), options.end());
    return drive_in_background(cs, args);
  }
  // Waits until the driver has this many SUBACKs in all (each connection subscribes afresh).
  void wait_subscribed(hubtest::Process& driver, std::size_t subacks) {
    ASSERT_TRUE(driver.wait_for(" SUBACK", 30s, subacks)) << driver.out() << driver.err();
  }
  // The hub stopped and started again; the driver comes back on its own (back-off).
  void restart_hub() {
    hub.stop();
    hub.start();
  }
  hubtest::ScriptRun script(const std::string& name, const std::vector<std::string>& args) {
    return hub.run_script(name, args);
  }
  std::string cs;
  void SetUp() override {
    HubClient::SetUp();
    cs = add_device("dev1");
  }
};

TEST_F(DeviceSide, MethodsAreAnsweredWithTheCallbacksStatusAndPayloadAcrossARestart) {
  auto driver = device({"--methods", "--answer-bytes", "131073"});
  ASSERT_NO_FATAL_FAILURE(wait_subscribed(*driver, 1));
  for (int connection = 1; connection <= 2; ++connection) {
    hubtest::ScriptRun run = script("invoke-method.sh", {"dev1", "echo", "{\"n\":" + std::to_string(connection) + "}", "10"});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(compact(run.out), "{\"status\":200,\"payload\":{\"method\":\"echo\",\"payload\":{\"n\":" +
                                    std::to_string(connection) + "}}}");
    run = script("invoke-method.sh", {"dev1", "fail", "null", "10"});
    EXPECT_EQ(compact(run.out), "{\"status\":400,\"payload\":{\"error\":\"askedtofail\"}}") << run.err;
    if (connection == 1) {
      restart_hub();
      ASSERT_NO_FATAL_FAILURE(wait_subscribed(*driver, 2));
    }
  }
  // An answer one byte over the hub's 128 KB is not sent; the caller learns why.
  hubtest::ScriptRun big = script("invoke-method.sh", {"dev1", "big", "null", "10"});
  EXPECT_NE(compact(big.out).find("\"status\":413"), std::string::npos) << big.out << big.err;
  EXPECT_NE(big.out.find("over 128 KB"), std::string::npos) << big.out;
  DriverRun r = finish(*driver);
  EXPECT_EQ(count_of(r.out, "method echo "), 2u) << r.out;
  EXPECT_NE(r.out.find("method echo {\"n\":2}"), std::string::npos) << r.out;
  EXPECT_NE(r.err.find("answered 413 instead"), std::string::npos) << r.err;
}

// A method callback that reports a state and sends a message before it answers: all three go out.
TEST_F(DeviceSide, AMethodCallbackMayReportAndSend) {
  watch();
  auto driver = device({"--methods"});
  ASSERT_NO_FATAL_FAILURE(wait_subscribed(*driver, 1));
  EXPECT_EQ(compact(script("invoke-method.sh", {"dev1", "callback", "{}", "10"}).out),
            "{\"status\":200,\"payload\":{\"method\":\"callback\",\"payload\":{}}}");
  ASSERT_TRUE(driver->wait_for("reported 204", 15s)) << driver->out();
  ASSERT_TRUE(driver->wait_for("confirm 1000 OK", 15s)) << driver->out();
  EXPECT_NE(script("twin.sh", {"dev1"}).out.find("\"fromMethod\": 1"), std::string::npos);
  EXPECT_NE(hub.seen_once_it_holds("} from a method").find("} from a method"), std::string::npos) << hub.seen();
  finish(*driver);
}

TEST_F(DeviceSide, TheLargestMethodAnswerGoesThrough) {
  auto driver = device({"--methods", "--answer-bytes", "131072"});
  ASSERT_NO_FATAL_FAILURE(wait_subscribed(*driver, 1));
  hubtest::ScriptRun big = script("invoke-method.sh", {"dev1", "big", "null", "10"});
  const bool whole = compact(big.out) == "{\"status\":200,\"payload\":\"" + std::string(131070, 'x') + "\"}";
  EXPECT_TRUE(whole) << big.out.substr(0, 200) << " (" << big.out.size() << " bytes) " << big.err;
  finish(*driver);
}

TEST_F(DeviceSide, DesiredPatchesReachTheTwinCallbackAndReportedStatesTheTwinAcrossARestart) {
  auto driver = device({"--twin", "--report-patches"});
  ASSERT_NO_FATAL_FAILURE(wait_subscribed(*driver, 2));
  ASSERT_TRUE(driver->wait_for("twin COMPLETE {", 15s)) << driver->out();
  hubtest::ScriptRun run = script("update-desired.sh", {"dev1", "{\"interval\": 5}"});
  ASSERT_EQ(run.status, 0) << run.err;
  ASSERT_TRUE(driver->wait_for("reported 204", 15s)) << driver->out();
  EXPECT_NE(driver->out().find("twin PARTIAL {\"interval\":5,\"$version\":2}"), std::string::npos) << driver->out();
  EXPECT_NE(script("twin.sh", {"dev1"}).out.find("\"patchesSeen\": 1"), std::string::npos);

  restart_hub();
  // After the reconnection the client asks for the whole twin again: it holds the patch.
  ASSERT_TRUE(driver->wait_for("twin COMPLETE {", 30s, 2)) << driver->out();
  const std::string out = driver->out();
  const std::string second = out.substr(out.rfind("twin COMPLETE"));
  EXPECT_NE(second.find("\"interval\":5"), std::string::npos) << second;
  EXPECT_NE(second.find("\"patchesSeen\":1"), std::string::npos) << second;
  ASSERT_NO_FATAL_FAILURE(wait_subscribed(*driver, 4));
  run = script("update-desired.sh", {"dev1", "{\"interval\": 7}"});
  ASSERT_EQ(run.status, 0) << run.err;
  ASSERT_TRUE(driver->wait_for("reported 204", 15s, 2)) << driver->out();
  EXPECT_NE(script("twin.sh", {"dev1"}).out.find("\"patchesSeen\": 2"), std::string::npos);
  DriverRun r = finish(*driver);
  EXPECT_EQ(count_of(r.out, "twin PARTIAL"), 2u) << r.out;
}

TEST_F(DeviceSide, AReportedStateAndATwinRequestMadeWhileTheHubIsDownAreAnsweredOnceItIsUp) {
  hub.stop();
  auto driver = device({"--report", "{\"firmware\":\"1.2\"}", "--get-twin"});
  ASSERT_TRUE(driver->wait_for("failed: ", 15s)) << driver->out();
  hub.start();
  ASSERT_TRUE(driver->wait_for("reported 204", 30s)) << driver->out();
  ASSERT_TRUE(driver->wait_for("gettwin {", 15s)) << driver->out();
  EXPECT_NE(script("twin.sh", {"dev1"}).out.find("\"firmware\": \"1.2\""), std::string::npos);
  DriverRun r = finish(*driver);
  EXPECT_EQ(count_of(r.out, "reported "), 1u) << r.out;
  EXPECT_EQ(count_of(r.out, "gettwin "), 1u) << r.out;
}

TEST_F(DeviceSide, CloudToDeviceMessagesArriveWithTheirPropertiesAcrossARestart) {
  auto driver = device({"--c2d"});
  ASSERT_NO_FATAL_FAILURE(wait_subscribed(*driver, 1));
  // A client with a message callback keeps its session.
  EXPECT_NE(driver->err().find("FLAGS: 192 |"), std::string::npos) << driver->err();
  EXPECT_NE(driver->err().find("CLEAN: 0"), std::string::npos) << driver->err();
  hubtest::ScriptRun run = script("send-c2d.sh", {"dev1", "hello", "color=red", "a b=1&2"});
  ASSERT_EQ(run.status, 0) << run.err;
  ASSERT_TRUE(driver->wait_for("c2d hello | color=red&a b=1&2 | mid=", 15s)) << driver->out();
  // Sent while the device is away: kept by the hub and delivered once the client has subscribed
  // again.
  hub.stop();
  hub.start();
  run = script("send-c2d.sh", {"dev1", "while away", "n=2"});
  ASSERT_EQ(run.status, 0) << run.err;
  ASSERT_TRUE(driver->wait_for("c2d while away | n=2 | mid=", 30s)) << driver->out();
  DriverRun r = finish(*driver);
  EXPECT_EQ(count_of(r.out, "c2d "), 2u) << r.out;
  EXPECT_NE(r.out.find(" cid=- ct=- ce=- "), std::string::npos) << r.out;
}

// Messages sent all through a token renewal (the client reconnects on its own, 8 s after its token
// was made), each once the one before has arrived, until the renewal's connection is up and two
// more: each arrives. A client with a message callback keeps its session.
TEST_F(DeviceSide, CloudToDeviceMessagesSentAcrossATokenRenewalAllArrive) {
  hub.stop();
  hub.start({"--c2d-limit", "2000"});  // far more than a renewal's worth of messages
  auto driver = device({"--c2d", "--lifetime", "10"});
  ASSERT_NO_FATAL_FAILURE(wait_subscribed(*driver, 1));
  const auto renewed = [&] {
    const std::string out = driver->out();
    const std::size_t expired = out.find("status UNAUTHENTICATED EXPIRED_SAS_TOKEN");
    return expired != std::string::npos && out.find("status AUTHENTICATED OK", expired) != std::string::npos;
  };
  for (int sent = 0, after = 0; after < 2; ++sent) {
    ASSERT_LT(sent, 1500) << "no renewal came\n" << driver->out();
    hubtest::ScriptRun run = script("send-c2d.sh", {"dev1", "renewal " + std::to_string(sent)});
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    ASSERT_TRUE(driver->wait_for("c2d renewal " + std::to_string(sent) + " |", 20s)) << sent << "\n" << driver->out();
    if (renewed()) ++after;
  }
  finish(*driver);
}

// Destroy asked for from inside each kind of callback: carried out when DoWork returns, the call
// answered first, nothing called after it; under the sanitizers no memory is touched once freed.
TEST_F(DeviceSide, DestroyFromAMethodTwinOrMessageCallbackEndsTheClientCleanly) {
  struct Case {
    std::vector<std::string> options;
    std::size_t subacks;
    std::string script_name;
    std::vector<std::string> args;
    std::string where;
  };
  const std::vector<Case> cases = {
      {{"--methods"}, 1, "invoke-method.sh", {"dev1", "echo", "{}", "10"}, "method"},
      {{"--twin"}, 2, "", {}, "twin"},
      {{"--c2d", "--count", "3", "--spread-ms", "100000"}, 1, "send-c2d.sh", {"dev1", "bye"}, "message"}};
  for (const Case& c : cases) {
    std::vector<std::string> options = c.options;
    options.push_back("--destroy-in-device-callback");
    auto driver = device(options);
    if (!c.script_name.empty()) {
      ASSERT_NO_FATAL_FAILURE(wait_subscribed(*driver, c.subacks));
      hubtest::ScriptRun run = script(c.script_name, c.args);
      if (c.where == "method") {
        EXPECT_EQ(compact(run.out), "{\"status\":200,\"payload\":{\"method\":\"echo\",\"payload\":{}}}");
      }
    }
    DriverRun r = finish_by_itself(*driver, 30s);
    EXPECT_NE(r.out.find("destroyed in " + c.where + " callback"), std::string::npos) << r.out;
    EXPECT_TRUE(r.summary_last) << r.out;
    EXPECT_EQ(r.err.find("ERROR: AddressSanitizer"), std::string::npos) << r.err;
  }
}

// ---- against a scripted MQTT peer (see scripted_peer.h) ----

const std::string any_key = "aGVsbG8gd29ybGQgdGhpcyBpcyBhIGtleSEhISEhISE=";

class ScriptedHub : public HubClient {
 protected:
  bool wants_hub() const override { return false; }
  hubtest::ScriptedPeer peer;
  const std::string cs = "HostName=localhost;DeviceId=dev1;SharedAccessKey=" + any_key;

  // The client trusts this run's own CA (state/ca.crt), which signed the peer's certificate.
  void start_peer(const hubtest::PeerScript& script, const std::string& san = "DNS:localhost",
                  const std::string& address = "127.0.0.1") {
    hubtest::make_test_certificates(hub.state(), san);
    ASSERT_TRUE(peer.start(address, hub.path("server.crt"), hub.path("server.key"), script, hub.path("peer.log")));
  }
  std::string peer_log() const { return read_file(hub.path("peer.log")); }
};

struct ConnackCase : harness::Row {
  int code;
  std::string reason;
  bool retried;
};

class ConnackCodes : public ScriptedHub, public testing::WithParamInterface<ConnackCase> {};

TEST_P(ConnackCodes, RefusalIsReportedAndRetriedOnlyWhereARetryCanHelp) {
  const ConnackCase& c = GetParam();
  start_peer({c.code, ""});
  // A refusal that is retried goes on until the run is ended: once the retry has been refused too.
  DriverRun r = drive(cs, {"--count", "2", "--seconds", "30"}, {}, 60s,
                      c.retried ? Until([&](const DriverRun&) { return count_of(peer_log(), "CONNECT -> ") >= 2; })
                                : Until());
  EXPECT_TRUE(r.has_status("UNAUTHENTICATED", c.reason)) << r.out;
  EXPECT_FALSE(r.has_status("AUTHENTICATED", "OK")) << r.out;
  const std::size_t connects = count_of(peer_log(), "CONNECT -> ");
  if (c.retried) {
    EXPECT_GE(connects, 2u) << peer_log();
    expect_each_confirmed_once(r, 2, "BECAUSE_DESTROY");
  } else {
    EXPECT_EQ(connects, 1u) << peer_log();
    expect_each_confirmed_once(r, 2, "ERROR");  // they could never be sent
  }
}

INSTANTIATE_TEST_SUITE_P(Hub, ConnackCodes,
                         testing::Values(ConnackCase{"identifier_rejected", 2, "BAD_CREDENTIAL", false},
                                         ConnackCase{"server_unavailable", 3, "DEVICE_DISABLED", true},
                                         ConnackCase{"bad_user_name_or_password", 4, "BAD_CREDENTIAL", false},
                                         ConnackCase{"not_authorized", 5, "BAD_CREDENTIAL", true}),
                         harness::RowName());

struct NameCase : harness::Row {
  std::string subject_alt_name;
  bool accepted;
};

class ServerName : public ScriptedHub, public testing::WithParamInterface<NameCase> {};

// The client connects to a numeric address; the server must still be named and verified by the
// host name of the connection string. A certificate for the address alone is not enough.
TEST_P(ServerName, IsSentAndVerifiedAsTheHostName) {
  const NameCase& c = GetParam();
  start_peer({0, ""}, c.subject_alt_name);
  // Refused, the certificate is tried again until the run is ended: once it has failed.
  DriverRun r = drive(cs, {"--count", "1", "--seconds", "30"}, {}, 60s,
                      c.accepted ? Until() : Until([](const DriverRun& run) {
                        return run.has_status("UNAUTHENTICATED", "NO_NETWORK") &&
                               run.err.find("certificate verify failed") != std::string::npos;
                      }));
  if (c.accepted) {
    expect_each_confirmed_once(r, 1, "OK");
    EXPECT_NE(peer_log().find("connection sni=localhost\n"), std::string::npos) << peer_log();
  } else {
    EXPECT_TRUE(r.has_status("UNAUTHENTICATED", "NO_NETWORK")) << r.out;
    EXPECT_NE(r.err.find("certificate verify failed"), std::string::npos) << r.err;
    EXPECT_EQ(peer_log().find("CONNECT"), std::string::npos) << peer_log();
    expect_each_confirmed_once(r, 1, "BECAUSE_DESTROY");
  }
}

INSTANTIATE_TEST_SUITE_P(Hub, ServerName,
                         testing::Values(NameCase{"host_name", "DNS:localhost", true},
                                         NameCase{"address_only", "DNS:elsewhere,IP:127.0.0.1", false}),
                         harness::RowName());

struct AddressCase : harness::Row {
  std::string subject_alt_name;
  bool accepted;
};

class ServerAddress : public ScriptedHub, public testing::WithParamInterface<AddressCase> {};

// A hub given by its address (HostName=127.0.0.1): its certificate is checked for that address as
// an address (IP:), never as a name, and the hello names no server, which TLS forbids for an
// address literal.
TEST_P(ServerAddress, IsVerifiedAsAnAddressWithNoServerName) {
  const AddressCase& c = GetParam();
  start_peer({0, ""}, c.subject_alt_name);
  DriverRun r = drive(hubtest::with_host(cs, "127.0.0.1"), {"--count", "1", "--seconds", "30"}, {}, 60s,
                      c.accepted ? Until() : Until([](const DriverRun& run) {
                        return run.err.find("certificate verify failed") != std::string::npos;
                      }));
  if (c.accepted) {
    expect_each_confirmed_once(r, 1, "OK");
    EXPECT_NE(peer_log().find("connection sni=(none)\n"), std::string::npos) << peer_log();
  } else {
    EXPECT_NE(r.err.find("certificate verify failed"), std::string::npos) << r.err;
    EXPECT_EQ(peer_log().find("CONNECT"), std::string::npos) << peer_log();
  }
}

INSTANTIATE_TEST_SUITE_P(Hub, ServerAddress,
                         testing::Values(AddressCase{"address", "DNS:localhost,IP:127.0.0.1", true},
                                         AddressCase{"address_as_a_name", "DNS:127.0.0.1", false},
                                         AddressCase{"another_address", "DNS:localhost,IP:127.0.0.2", false}),
                         harness::RowName());

// Whether this machine resolves localhost as a standard Debian 12 does: ::1 first, then 127.0.0.1.
bool localhost_is_ipv6_first() {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (getaddrinfo("localhost", "8883", &hints, &found) != 0) return false;
  bool ipv4_later = false;
  for (const addrinfo* a = found != nullptr ? found->ai_next : nullptr; a != nullptr; a = a->ai_next) {
    ipv4_later = ipv4_later || a->ai_family == AF_INET;
  }
  const bool ipv6_first = found != nullptr && found->ai_family == AF_INET6 && ipv4_later;
  freeaddrinfo(found);
  return ipv6_first;
}

TEST_F(ScriptedHub, EveryAddressOfTheHostNameIsTriedInTurn) {
  // localhost as a standard Debian 12 resolves it (::1 first); nothing listens on ::1. A machine
  // that maps the name to 127.0.0.1 alone gets such a hosts file in a mount namespace of the
  // driver's own (which a chroot, whose / is no mount point, could not make).
  std::ofstream(hub.path("hosts")) << "127.0.0.1 localhost\n::1 localhost\n";
  start_peer({0, ""});
  std::vector<std::string> own_hosts;
  if (!localhost_is_ipv6_first()) {
    if (geteuid() != 0)
      GTEST_SKIP() << "localhost is not ::1 first here, and only root can give the driver a hosts file";
    own_hosts = {"unshare", "-m", "sh", "-c",
                 "mount --bind " + hub.path("hosts") + " /etc/hosts && exec \"$0\" \"$@\""};
  }
  DriverRun r = drive(cs, {"--count", "2", "--seconds", "10"}, own_hosts);
  EXPECT_NE(r.err.find("localhost:8883 at ::1: Connection refused; trying the next address"), std::string::npos)
      << r.err;
  ASSERT_FALSE(r.statuses.empty()) << r.out << r.err;
  EXPECT_EQ(r.statuses[0], std::make_pair(std::string("AUTHENTICATED"), std::string("OK"))) << r.out;
  expect_each_confirmed_once(r, 2, "OK");
}

TEST_F(ScriptedHub, AHubThatClosesTheConnectionWhileTheClientWritesIsALostConnectionNotASignal) {
  // The peer closes the connection, unread data and all, on message 2 of a backlog of large
  // messages, so that the client's next writes meet a closed connection (EPIPE, with the SIGPIPE
  // whose default action ends a process). The driver leaves SIGPIPE as a program finds it; drive()
  // expects it to end by itself with status 0.
  start_peer({0, "index=2"});
  // Ended once the connection has been cut under it three times.
  DriverRun r = drive(cs, {"--count", "40", "--body-bytes", "200000", "--seconds", "30"}, {}, 60s,
                      [&](const DriverRun& run) {
                        return run.has_status("UNAUTHENTICATED", "COMMUNICATION_ERROR") &&
                               count_of(peer_log(), "-> cut\n") >= 3;
                      });
  EXPECT_TRUE(r.has_status("UNAUTHENTICATED", "COMMUNICATION_ERROR")) << r.out << r.err;
  EXPECT_GE(count_of(peer_log(), "CONNECT -> 0"), 2u) << "the lost connection was not retried\n" << peer_log();
  ASSERT_EQ(r.confirms.size(), 40u) << r.out;
  for (const auto& [number, results] : r.confirms) EXPECT_EQ(results.size(), 1u) << "message " << number;
  EXPECT_EQ(r.confirms[1], std::vector<std::string>{"OK"}) << r.out;
}

TEST_F(ScriptedHub, WhileTheHubHoldsBackAcknowledgementsExactlyAWindowOfMessagesIsInFlight) {
  // 300 messages queued at once; the peer acknowledges none. Before the first republish (60 s)
  // the client hands over its window of 128 and not one more, numbered 1 to 128.
  start_peer({0, "", true});
  auto driver = drive_in_background(cs, {"--count", "300", "--seconds", "30"});
  const std::string last_of_the_window = " id=128 topic=devices/dev1/messages/events/index=128 -> held\n";
  ASSERT_TRUE(wait_until([&] { return peer_log().find(last_of_the_window) != std::string::npos; }, 15s,
                         {hub.state()}))
      << peer_log();
  // Nothing more may go out. The window is refilled only by PUBACKs; a client that handed over
  // more would do so in the DoWork passes right after (at most 64 messages each, a pass every
  // millisecond): a few hundred of them are watched, then the run is ended.
  EXPECT_FALSE(wait_until([&] { return peer_log().find("index=129 ") != std::string::npos; }, 300ms, {hub.state()}));
  DriverRun r = finish(*driver);
  expect_each_confirmed_once(r, 300, "BECAUSE_DESTROY");
  // The client's DISCONNECT comes after everything it sent on the connection.
  ASSERT_TRUE(wait_until([&] { return peer_log().find("DISCONNECT\n") != std::string::npos; }, 10s, {hub.state()}));
  const std::string log = peer_log();
  EXPECT_EQ(count_of(log, "PUBLISH dup=0 "), 128u) << log;
  EXPECT_EQ(count_of(log, "PUBLISH dup=1 "), 0u) << log;
  EXPECT_NE(log.find(" id=128 topic=devices/dev1/messages/events/index=128 -> held\n"), std::string::npos) << log;
  EXPECT_EQ(log.find("index=129 "), std::string::npos) << log;
}

TEST_F(ScriptedHub, AMessageTheHubWillNotTakeHoldsNothingBackAndIsNeverSentAfterItsTimeOut) {
  // The peer closes the connection on message 2 every time. Ten times faster: message 2 goes
  // out at 30 s and times out at 150 s; message 3, queued at 60 s (so it times out 30 s after
  // message 2 at the earliest), must then go through.
  start_peer({0, "index=2"});
  DriverRun r = drive(cs, {"--count", "3", "--spread-ms", "30000", "--seconds", "300"}, fast_clock, 45s);
  ASSERT_EQ(r.confirms.size(), 3u) << r.out;
  EXPECT_EQ(r.confirms[1], std::vector<std::string>{"OK"});
  EXPECT_EQ(r.confirms[2], std::vector<std::string>{"MESSAGE_TIMEOUT"});
  EXPECT_EQ(r.confirms[3], std::vector<std::string>{"OK"});
  std::string log = peer_log();
  std::size_t delivered = log.find("index=3 -> acked");
  ASSERT_NE(delivered, std::string::npos) << log;
  EXPECT_EQ(log.find("index=2", delivered), std::string::npos) << "message 2 was sent after it timed out\n" << log;
}

}  // namespace
