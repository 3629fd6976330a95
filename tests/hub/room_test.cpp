// A class on the room's network: the hub on the teacher's machine, the students' devices on another
// one (room_network.h), which reaches the hub by its name alone. Only root can make the room; for
// anyone else every test here is skipped, with the reason.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <mosquitto.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "local_hub.h"
#include "own_wine.h"
#include "process.h"
#include "room_network.h"
#include "run_program.h"
#include "table.h"
#include "test_device.h"
#include "text_helpers.h"
#include "visible.h"

namespace {

using hubtest::Room;
using namespace std::chrono_literals;

const std::vector<std::string> room_options = {"--listen", Room::hub_address, "--host", Room::hub_name,
                                               "--host", Room::hub_address};

// The room, the hub serving it and the files handed out to the class, for the whole program.
struct Classroom {
  std::unique_ptr<Room> room;
  std::string why;  // why there is no room
  std::unique_ptr<hubtest::LocalHub> hub;
  std::string handed_out;  // add-class.sh's OUT_DIR
  std::string watched;     // the monitor's output
  std::unique_ptr<hubtest::OwnWinePrefix> wine;  // the students' Wine, on their machine
};

const std::vector<std::string> roster_ids = {"ada", "brian", "dennis", "grace", "ken"};

Classroom& classroom() {
  static Classroom made = [] {
    Classroom c;
    c.room = Room::make(c.why);
    if (!c.room) return c;
    c.hub = std::make_unique<hubtest::LocalHub>();
    c.hub->start(room_options);
    const std::string roster = c.hub->path("roster.txt");
    std::ofstream file(roster);
    file << "# Thursday's group\r\n";
    for (const std::string& id : roster_ids) file << "  " << id << " \r\n";
    file.close();
    c.handed_out = c.hub->path("handed-out");
    const hubtest::ScriptRun added = c.hub->run_script("add-class.sh", {roster, c.handed_out});
    EXPECT_EQ(added.status, 0) << added.err;
    c.watched = c.hub->watch("watch.out");
    if (harness::windows_target()) {
      c.wine = std::make_unique<hubtest::OwnWinePrefix>(c.hub->path("wine-prefix"), c.room->enter_words());
    }
    return c;
  }();
  return made;
}

#define NEEDS_THE_ROOM()                             \
  Classroom& c = classroom();                        \
  if (!c.room) GTEST_SKIP() << c.why;                \
  ASSERT_TRUE(c.hub && c.hub->started())

// skypost on the student's machine with a connection string and a CA file as a student is handed
// them: the string in IOTHUB_DEVICE_CONNECTION_STRING, the CA in SSL_CERT_FILE.
// Its run ends by itself, or once `done` holds.
hubtest::Finished skypost_on_students_machine(const Classroom& c, const std::string& connection_string,
                                              const std::string& ca_file,
                                              const std::function<bool(hubtest::Process&)>& done = {}) {
  hubtest::Command command = c.room->on_students_machine(hubtest::course_program("skypost"));
  command.input = "\n";
  command.env = {{"IOTHUB_DEVICE_CONNECTION_STRING", connection_string},
                 {"SSL_CERT_FILE", harness::windows_target() ? "z:" + ca_file : ca_file}};
  command.unset = {"SSL_CERT_DIR"};
  return hubtest::run(command, 60s, done);
}

// The connection string in a device's file, as a student's shell reads it ($(cat FILE), or
// set /p on Windows): its one line, without the line end.
std::string connection_file(const std::string& folder, const std::string& id) {
  std::string text = hubtest::read_file(folder + "/" + id + ".connection");
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return text;
}

std::size_t confirmed_ok(const std::string& out) {
  return hubtest::count_of(out, "with result IOTHUB_CLIENT_CONFIRMATION_OK");
}

// The status line of a device in class-status.sh's table.
std::string status_line(const Classroom& c, const std::string& id) {
  const hubtest::ScriptRun status = c.hub->run_script("class-status.sh", {});
  for (const std::string& line : hubtest::lines_of(status.out)) {
    if (line.starts_with(id + " ")) return line;
  }
  return "";
}

TEST(RoomSkypost, AStudentConnectsByTheHubsNameWithTheFilesHandedOut) {
  NEEDS_THE_ROOM();
  const std::string connection_string = connection_file(c.handed_out, "ada");
  ASSERT_TRUE(connection_string.starts_with("HostName=" + std::string(Room::hub_name) + ";DeviceId=ada;"))
      << connection_string;
  const hubtest::Finished outcome = skypost_on_students_machine(c, connection_string, c.handed_out + "/ca.crt");
  EXPECT_EQ(confirmed_ok(outcome.out), 5u) << harness::visible(outcome.out) << harness::visible(outcome.err);
  const std::string seen = hubtest::wait_for_text(c.watched, "ada ", 10s, 5);
  EXPECT_GE(hubtest::count_of(seen, "ada "), 5u) << seen;
}

// The hub's name resolves only on the students' machine: the teacher's side has no such name, so a
// connection there could not have been made by chance.
TEST(RoomSkypost, TheHubsNameIsTheStudentsMachinesOwn) {
  NEEDS_THE_ROOM();
  const hubtest::Finished there =
      hubtest::run(c.room->on_students_machine(hubtest::Command{{"getent", "hosts", Room::hub_name}}), 10s);
  EXPECT_NE(there.out.find(Room::hub_address), std::string::npos) << there.out << there.err;
  const hubtest::Finished here = hubtest::run(hubtest::Command{{"getent", "hosts", Room::hub_name}}, 10s);
  EXPECT_EQ(here.out.find(Room::hub_address), std::string::npos) << here.out;
}

TEST(RoomSkypost, AStudentWithAWrongKeyIsSeenWithTheReasonInTheClassStatus) {
  NEEDS_THE_ROOM();
  const std::string good = connection_file(c.handed_out, "brian");
  const std::string wrong = hubtest::with_key(good, "d3Jvbmcga2V5IG9mIGEgc3R1ZGVudCEhISEhISEhISE=");
  // The device client tries again and again; its run ends once the teacher sees why.
  std::string line;
  const hubtest::Finished outcome = skypost_on_students_machine(c, wrong, c.handed_out + "/ca.crt", [&](hubtest::Process&) {
    line = status_line(c, "brian");
    return line.find("signature does not match") != std::string::npos;
  });
  EXPECT_TRUE(outcome.done) << line << harness::visible(outcome.out) << harness::visible(outcome.err);
  EXPECT_EQ(confirmed_ok(outcome.out), 0u) << harness::visible(outcome.out);
}

// The failure before a login that class-status.sh shows for the student's machine, as its JSON
// has it ("" for none).
std::string login_failure_of(const Classroom& c, const std::string& address) {
  const hubtest::Finished status =
      hubtest::run(hubtest::Command{{hubtest::hubsim_script("class-status.sh"), "--json", c.hub->state()}}, 30s);
  const nlohmann::json shown = nlohmann::json::parse(status.out, nullptr, false);
  if (!shown.is_object() || !shown.contains("loginFailures") || !shown["loginFailures"].is_array()) return "";
  for (const nlohmann::json& failure : shown["loginFailures"])
    if (failure.value("address", "") == address) return failure.value("failure", "") + ": " + failure.value("advice", "");
  return "";
}

// A student whose machine does not trust the hub's CA, or checks its certificate for another name,
// never logs in; the teacher still sees the machine's address, what failed and what to do.
TEST(RoomSkypost, AStudentWithoutTheCAOrWithAWrongNameIsSeenByAddressInTheClassStatus) {
  NEEDS_THE_ROOM();
  const std::string other_ca = c.handed_out + "/another-ca.crt";
  const hubtest::Finished made = hubtest::run(
      {.argv = {"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout",
                c.handed_out + "/another-ca.key", "-out", other_ca, "-subj", "/CN=another CA", "-days", "1"}},
      60s);
  ASSERT_TRUE(made.exited && made.exit_status == 0) << made.err;
  std::string seen;
  const hubtest::Finished outcome =
      skypost_on_students_machine(c, connection_file(c.handed_out, "brian"), other_ca, [&](hubtest::Process&) {
        seen = login_failure_of(c, Room::student_address);
        return seen.starts_with("tlsv1 alert unknown ca: ");
      });
  EXPECT_TRUE(outcome.done) << seen << hubtest::read_file(c.hub->path("broker.log"));
  EXPECT_EQ(seen, "tlsv1 alert unknown ca: does not trust the hub's certificate: give it ca.crt and check the fingerprint");

  const hubtest::Finished wrong_name = hubtest::run(
      c.room->on_students_machine(hubtest::Command{
          .argv = {"openssl", "s_client", "-connect", std::string(Room::hub_address) + ":8883", "-verify_return_error",
                   "-CAfile", c.handed_out + "/ca.crt", "-verify_hostname", "wrong.room.test", "-brief"}}),
      30s);
  EXPECT_NE(wrong_name.exit_status, 0) << wrong_name.err;
  EXPECT_TRUE(hubtest::wait_until(
      [&] {
        seen = login_failure_of(c, Room::student_address);
        // OpenSSL's words for the alert: "sslv3 alert ..." up to 3.0, "ssl/tls alert ..." later.
        return seen.starts_with("sslv3 alert bad certificate: ") || seen.starts_with("ssl/tls alert bad certificate: ");
      },
      20s, {c.hub->state()}))
      << seen << hubtest::read_file(c.hub->path("broker.log"));
}

// The hub's own identities (the scripts' owner, the monitor) are the teacher's machine's alone:
// from the students' machine even the right password does not let them in.
TEST(RoomHub, TheOwnersIdentityIsRefusedFromAnotherMachine) {
  NEEDS_THE_ROOM();
  const std::string owner_password = hubtest::read_file(c.hub->path("owner.password"));
  ASSERT_FALSE(owner_password.empty());
  int connack = -1;
  c.room->on_students_network([&] {
    mosquitto_lib_init();
    mosquitto* client = mosquitto_new("hubsim/owner/intruder", true, nullptr);
    mosquitto_int_option(client, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V311);
    mosquitto_tls_set(client, c.hub->ca_file().c_str(), nullptr, nullptr, nullptr, nullptr);
    std::string password = owner_password;
    while (!password.empty() && password.back() == '\n') password.pop_back();
    mosquitto_username_pw_set(client, "hubsim-owner", password.c_str());
    static std::atomic<int> code;
    code = -1;
    mosquitto_connect_callback_set(client, [](mosquitto*, void*, int rc) { code = rc; });
    if (mosquitto_connect(client, Room::hub_address, 8883, 30) == MOSQ_ERR_SUCCESS) {
      const auto deadline = std::chrono::steady_clock::now() + 10s;
      while (code < 0 && std::chrono::steady_clock::now() < deadline) {
        if (mosquitto_loop(client, 100, 1) != MOSQ_ERR_SUCCESS && code < 0) break;
      }
    }
    connack = code;
    mosquitto_destroy(client);
  });
  EXPECT_NE(connack, 0) << "the owner's identity was let in from the students' machine";
  const std::string log = c.hub->log_with("non-loopback");
  EXPECT_NE(log.find("non-loopback"), std::string::npos) << log;
}

// A CA handed out last week is still the hub's after a restart: a student's CA file of then still
// lets their device in.
TEST(RoomSkypost, TheCAHandedOutOutlivesARestart) {
  NEEDS_THE_ROOM();
  const std::string last_week = c.hub->path("ca-last-week.crt");
  std::filesystem::copy_file(c.handed_out + "/ca.crt", last_week, std::filesystem::copy_options::overwrite_existing);
  c.hub->stop();
  c.hub->start();  // as the class left it: the options are kept in the state folder
  c.watched = c.hub->watch("watch-after-restart.out");
  const hubtest::Finished outcome = skypost_on_students_machine(c, connection_file(c.handed_out, "dennis"), last_week);
  EXPECT_EQ(confirmed_ok(outcome.out), 5u) << harness::visible(outcome.out) << harness::visible(outcome.err);
}

// A room without DNS: the hub named first by its address, so that the files handed out carry
// HostName=ADDRESS and the students need no hosts file. The device checks the certificate for the
// address (an IP: entry, not a DNS: one) and names no server in its hello, as TLS has it for an
// address. The hub is given back as the class had it, its name first, whatever happens here.
TEST(RoomSkypost, AStudentConnectsByTheHubsAddressWhenTheHubIsNamedByIt) {
  NEEDS_THE_ROOM();
  struct GivenBack {
    Classroom& c;
    ~GivenBack() {
      c.hub->stop();
      c.hub->start(room_options);
      c.watched = c.hub->watch("watch-by-name-again.out");
    }
  } given_back{c};
  c.hub->stop();
  c.hub->start({"--host", Room::hub_address, "--host", Room::hub_name});
  c.watched = c.hub->watch("watch-by-address.out");
  const std::string by_address = c.hub->path("handed-out-by-address");
  const hubtest::ScriptRun added = c.hub->run_script("add-class.sh", {c.hub->path("roster.txt"), by_address});
  ASSERT_EQ(added.status, 0) << added.err;
  const std::string connection_string = connection_file(by_address, "grace");
  ASSERT_TRUE(connection_string.starts_with("HostName=" + std::string(Room::hub_address) + ";DeviceId=grace;"))
      << connection_string;
  const hubtest::Finished outcome = skypost_on_students_machine(c, connection_string, by_address + "/ca.crt");
  EXPECT_EQ(confirmed_ok(outcome.out), 5u) << harness::visible(outcome.out) << harness::visible(outcome.err);
  const std::string seen = hubtest::wait_for_text(c.watched, "grace ", 10s, 5);
  EXPECT_GE(hubtest::count_of(seen, "grace "), 5u) << seen;
}

// One student's device publishing as fast as it can does not take the hub from the others: it is
// cut off (and comes back, as a device does, to be cut off again), while 30 others sending one
// message a second lose none.
TEST(RoomHub, OneFloodingDeviceIsCutOffAndThirtyOthersLoseNothing) {
  NEEDS_THE_ROOM();
  constexpr int honest_count = 30;
  constexpr int seconds = 5;
  hubtest::DeviceOptions options;
  options.host = Room::hub_address;
  std::vector<std::unique_ptr<hubtest::Device>> honest;
  c.room->on_students_network([&] {
    for (int i = 0; i < honest_count; ++i) {
      honest.push_back(std::make_unique<hubtest::Device>(*c.hub, "honest-" + std::to_string(i), options));
    }
  });
  for (const auto& device : honest) ASSERT_EQ(device->connack(), 0) << device->id();

  std::atomic<bool> done{false};
  std::atomic<int> cut_offs{0};
  std::thread flood([&] {
    c.room->on_students_network([&] {
      while (!done) {
        hubtest::Device flooder(*c.hub, "flooder", options);
        if (flooder.connack() != 0) continue;
        for (long n = 0; !done && !flooder.disconnected(); ++n) {
          flooder.publish_at_most_once("devices/flooder/messages/events/", "flood " + std::to_string(n));
        }
        if (flooder.disconnected()) ++cut_offs;
      }
    });
  });

  int failed = 0;
  for (int second = 0; second < seconds; ++second) {
    const auto next = std::chrono::steady_clock::now() + 1s;
    for (const auto& device : honest) {
      if (!device->publish("devices/" + device->id() + "/messages/events/", "second " + std::to_string(second)))
        ++failed;
    }
    std::this_thread::sleep_until(next);  // pacing the honest devices' one message a second
  }
  done = true;
  flood.join();

  EXPECT_EQ(failed, 0) << "honest messages not acknowledged";
  EXPECT_GE(cut_offs.load(), 1) << "the flooding device was never cut off";
  for (const auto& device : honest) {
    const std::string line = device->id() + " {} second " + std::to_string(seconds - 1);
    const std::string seen = hubtest::wait_for_text(c.watched, line + "\n", 10s);
    for (int second = 0; second < seconds; ++second) {
      EXPECT_TRUE(hubtest::has_line(seen, device->id() + " {} second " + std::to_string(second)))
          << device->id() << " lost its message of second " << second;
    }
    EXPECT_FALSE(device->disconnected()) << device->id();
  }
  EXPECT_NE(status_line(c, "flooder").find("telemetry"), std::string::npos) << status_line(c, "flooder");
}

// One laptop holding 2000 TCP connections open to the broker (none of them ever logging in) does
// not keep an honest student's skypost off it: start.sh gives the broker every open file the
// system allows (also when the hub is started under a soft limit of 1024) and a connection limit
// below that, and the teacher sees the address in class-status.sh --connections.
struct HeldCase : harness::Row {
  rlim_t soft_limit;  // the soft open-file limit start.sh is run under; 0: the system's own
};

class HeldConnections : public ::testing::TestWithParam<HeldCase> {};

constexpr std::size_t held_count = 2000;

// Sets the soft open-file limit (0: the hard one); gives the one there was.
rlim_t set_soft_file_limit(rlim_t soft) {
  rlimit limits{};
  getrlimit(RLIMIT_NOFILE, &limits);
  const rlim_t before = limits.rlim_cur;
  limits.rlim_cur = soft == 0 ? limits.rlim_max : soft;
  EXPECT_EQ(setrlimit(RLIMIT_NOFILE, &limits), 0) << "soft open-file limit " << limits.rlim_cur;
  return before;
}

// TCP connections to the hub's room address from the student's machine, held until the end.
struct HeldSockets {
  std::vector<int> fds;
  ~HeldSockets() {
    for (const int fd : fds) close(fd);
  }
};

TEST_P(HeldConnections, LeaveAnHonestSkypostConnectingWithinFiveSeconds) {
  NEEDS_THE_ROOM();
  const HeldCase& row = GetParam();
  // The broker's three listeners (both loopbacks and the room's) share what the system allows: a
  // system that allows too few cannot hold this many connections and a class besides.
  rlimit limits{};
  getrlimit(RLIMIT_NOFILE, &limits);
  if (limits.rlim_max != RLIM_INFINITY && limits.rlim_max < 3 * (held_count + 200) + 128)
    GTEST_SKIP() << "the hard open-file limit (" << limits.rlim_max << ") is too low for " << held_count
                 << " connections on each of the broker's listeners";

  // The hub started again under the row's soft limit, the test's own limit as it was afterwards.
  c.hub->stop();
  const rlim_t before = set_soft_file_limit(row.soft_limit == 0 ? limits.rlim_cur : row.soft_limit);
  c.hub->start(room_options);
  set_soft_file_limit(before);
  ASSERT_TRUE(c.hub->started());
  const std::string id = "held-off-" + row.name;
  const std::string connection_string = c.hub->add_device(id);

  // The test holds them: its own limit must allow them.
  const rlim_t test_limit = set_soft_file_limit(0);
  HeldSockets held;
  c.room->on_students_network([&] {
    sockaddr_in hub{};
    hub.sin_family = AF_INET;
    hub.sin_port = htons(8883);
    inet_pton(AF_INET, Room::hub_address, &hub.sin_addr);
    for (std::size_t i = 0; i < held_count; ++i) {
      const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      if (fd < 0) break;
      held.fds.push_back(fd);
      if (connect(fd, reinterpret_cast<const sockaddr*>(&hub), sizeof hub) != 0) break;
    }
  });
  ASSERT_EQ(held.fds.size(), held_count) << "connections made from the student's machine";

  // The broker has taken every one of them (its log tells each, and hubsim-log counts it).
  const std::string counts = c.hub->path("connections-by-address");
  const std::string counted = std::string(Room::student_address) + " ";
  std::string seen;
  EXPECT_TRUE(hubtest::wait_until(
      [&] {
        seen = hubtest::read_file(counts);
        for (const std::string& line : hubtest::lines_of(seen))
          if (line.starts_with(counted) && line.ends_with(" " + std::to_string(held_count))) return true;
        return false;
      },
      60s, {}, 100ms))
      << seen;

  // An honest student's skypost logs in within five seconds, and sends what it sends.
  hubtest::Command command = c.room->on_students_machine(hubtest::course_program("skypost"));
  command.input = "\n";
  command.env = {{"IOTHUB_DEVICE_CONNECTION_STRING", connection_string}, {"SSL_CERT_FILE", c.hub->ca_file()}};
  command.unset = {"SSL_CERT_DIR"};
  hubtest::Process skypost(command);
  const std::string logged_in = "device '" + id + "' logged in";
  EXPECT_NE(c.hub->log_with(logged_in, 5s).find(logged_in), std::string::npos)
      << "skypost did not log in within 5 s while " << held_count << " connections were held";
  EXPECT_TRUE(skypost.wait(60s));
  EXPECT_EQ(confirmed_ok(skypost.out()), 5u) << harness::visible(skypost.out()) << harness::visible(skypost.err());

  // The teacher sees the address that holds them, first.
  const hubtest::Finished connections = hubtest::run(
      hubtest::Command{{hubtest::hubsim_script("class-status.sh"), "--connections", c.hub->state()}}, 30s);
  const std::vector<std::string> lines = hubtest::lines_of(connections.out);
  ASSERT_GE(lines.size(), 2u) << connections.out << connections.err;
  EXPECT_TRUE(lines[0].starts_with("ADDRESS ")) << lines[0];
  std::istringstream top(lines[1]);
  std::string address;
  std::size_t now_held = 0, last_minute = 0, in_all = 0;
  top >> address >> now_held >> last_minute >> in_all;
  EXPECT_EQ(address, Room::student_address) << connections.out;
  EXPECT_GE(now_held, held_count) << connections.out;
  EXPECT_GE(in_all, held_count) << connections.out;
  set_soft_file_limit(test_limit);
}

INSTANTIATE_TEST_SUITE_P(RoomHub, HeldConnections,
                         ::testing::Values(HeldCase{{"soft_limit_1024_raised_by_start"}, 1024},
                                           HeldCase{{"the_systems_own_limits"}, 0}),
                         harness::RowName());

}  // namespace
