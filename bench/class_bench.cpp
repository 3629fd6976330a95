// The local hub serving a whole class, against the bare broker, with every device in this one
// process.
//
// load      --devices N devices (default 300) connected at once, each sending one QoS 1 telemetry
//           message a second for --seconds s (default 60), the devices' phases spread evenly over
//           the second; one subscriber sees all telemetry (devices/+/messages/events/#, QoS 1), on
//           the hub as its monitor identity (user hubsim-monitor, STATE_DIR/monitor.password), on
//           the bare broker as a user of its password file. Against (a) the hub, started with
//           hubsim/start.sh on a state folder with the devices registered (registry.json as
//           add-device.sh writes it), the devices logging in with shared access signatures, and
//           (b) the same mosquitto binary with the hub's configuration less its plugin (the same
//           TLS listener, certificate and limits) and a password file of the same devices.
//           Figures: the broker's CPU share (utime + stime of /proc/PID/stat over the sending
//           minute, divided by its wall time), its memory (VmRSS before the logins and at the end,
//           VmHWM), the time and broker CPU the N logins took, and the messages' end-to-end time,
//           from the send time carried in the body (this process's steady clock, taken just before
//           the publish) to the subscriber's callback: median and 99th percentile; messages lost
//           (sent but not seen by the subscriber within 10 s of the end). Ratios hub/bare.
// fairness  --honest devices (default 30) sending one message a second on the hub, with no flood
//           and with one more device publishing as fast as it can (QoS 1, at most 20
//           unacknowledged, and QoS 0, keeping its socket full), which reconnects with a fresh
//           connection --flood-retry-ms after the hub cuts it off (the per-device telemetry limit:
//           start.sh --telemetry-limit, default 100 a second). Figures: the honest devices' median
//           and 99th percentile, their messages lost, the ratio flooded/unflooded beside the
//           criterion (within twice the unflooded time), and what the flood did (sent, seen by the
//           subscriber, times cut off). A hub without the limit never cuts it: that shows as 0 cuts.
// view      the load run (for --view-seconds, default 120) on the hub with the hub's view started beside it (hubsim/view.sh --port 0),
//           its server-sent events (/events, with the token) read by this process as the page
//           reads them: each telemetry message's time from its send to its event, against the same
//           message's time to the monitor subscriber of the same run (the reference); the
//           messages the view passed on; the criterion (every message on the page within a
//           second); the view's CPU share, and its memory (VmRSS) at a quarter, half and the end
//           of the sending time, to show that it stays bounded (a window of recent messages per
//           device, not all).
//
// The load generator is not to be the bottleneck: its clients are served --per-thread to a thread
// (default 50), each thread polling its clients' sockets and sending when a device's message is
// due; it reports its own CPU share, its busiest thread's, and how late the sends were against
// their schedule. When this process may use three or more CPUs, the broker is pinned to the first
// of them and this process to the others (--no-pin: not), so that the flooder's thread does not
// take the broker's core.
//
// usage: hubsim_class_bench [--devices N] [--seconds S] [--honest N] [--per-thread K] [--rounds R]
//                           [--flood-qos 0|1|both] [--flood-retry-ms MS] [--telemetry-limit N]
//                           [--view-seconds S] [--only load|fairness|view] [--no-pin] --plugin FILE --source DIR
// bench/class_bench.sh builds what it needs and runs it (the plugin as hubsim/common.sh finds it).
// It listens on port 8883: run as root, it moves itself into a network namespace of its own
// (loopback only) unless HUB_BENCH_NAMESPACE is set. It starts and stops every broker itself,
// bounds every wait and ends by itself.
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <httplib.h>
#include <mosquitto.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "bench_support.h"
#include "hubcodec/sas.h"

namespace {

using namespace bench;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr int port = 8883;
constexpr const char* host = "localhost";
constexpr const char* api_version = "2021-04-12";
constexpr const char* telemetry_filter = "devices/+/messages/events/#";
constexpr const char* monitor_user = "hubsim-monitor";
constexpr int flood_window = 20;  // libmosquitto's own limit of QoS 1 messages in flight
constexpr auto drain_limit = 10s;  // a message not seen this long after the last send is lost
constexpr auto retry_after_loss = 1s;  // an honest device (or the subscriber) that lost its connection

struct Options {
  int devices = 300;
  int seconds = 60;
  int view_seconds = 120;  // the view's windows (50 messages a device) fill within the first half
  int honest = 30;
  int per_thread = 50;
  int rounds = 1;
  std::vector<int> flood_qos{1, 0};
  int flood_retry_ms = 1000;
  int telemetry_limit = 0;  // 0: start.sh's own default (not passed)
  bool load = true;
  bool fairness = true;
  bool view = true;
  bool pin = true;
  std::string plugin;
  std::string source;
};

std::int64_t steady_ns(Clock::time_point t = Clock::now()) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

std::string device_id(int i) {
  char id[32];
  std::snprintf(id, sizeof id, "class-%03d", i + 1);
  return id;
}
const std::string flooder_id = "class-flood";

// ---------------------------------------------------------------------------------------------
// Who logs in where.

struct Login {
  std::string id;
  std::string user;
  std::string password;
};

// One broker as the clients see it.
struct Target {
  bool hub = true;
  pid_t pid = 0;
  std::string ca;
  Login subscriber;
  std::vector<Login> devices;  // the class, in order
  Login flooder;
};

// ---------------------------------------------------------------------------------------------
// What one run shares between its threads.

struct Run {
  int devices = 0;  // steady devices, each sending `seconds` messages
  int seconds = 0;
  std::atomic<std::int64_t> start_ns{0};  // when sending starts (0: not yet)
  std::atomic<int> connected{0};          // steady devices with their CONNACK (the first)
  std::atomic<std::int64_t> sent{0};      // steady devices' messages handed to libmosquitto
  std::atomic<std::int64_t> seen{0};      // of them, seen by the subscriber (once each)
  std::atomic<bool> subscribed{false};
  std::atomic<bool> flood_connected{false};

  // When device i's message k is due: the devices' phases spread evenly over the second.
  std::int64_t due_ns(int i, int k) const {
    return start_ns.load() + static_cast<std::int64_t>(i) * 1000000000LL / devices + static_cast<std::int64_t>(k) * 1000000000LL;
  }
  std::int64_t end_ns() const { return start_ns.load() + static_cast<std::int64_t>(seconds) * 1000000000LL; }
};

// What the subscriber saw; written by its thread alone, read once it has ended.
struct Sink {
  std::vector<std::vector<char>> seen;  // [device][message]
  std::vector<double> latency_us;       // first arrival of each message
  std::int64_t duplicates = 0;
  std::int64_t flood_seen = 0;
  std::int64_t unreadable = 0;
};

// The view's events as this process reads them, on a thread of its own; read once it has ended.
struct ViewWatch {
  std::string host;
  int port = 0;
  std::string token;
  pid_t pid = 0;  // the view program
  std::atomic<bool> stop{false};
  std::atomic<bool> streaming{false};  // its first event came
  std::atomic<std::int64_t> seen{0};
  std::vector<std::vector<char>> seen_once;
  std::vector<double> latency_us;
  std::int64_t duplicates = 0, unreadable = 0;
  std::string error;
  long rss_kb[3] = {0, 0, 0};  // at a quarter, half and the end of the sending time
  long hwm_kb = 0;
  double cpu_share = 0;
  std::thread thread;

  void read_events();
  void event(const std::string& name, const std::string& data);
};

enum class Role { steady, flood, subscriber };

struct Conn {
  Role role = Role::steady;
  int index = 0;  // the device's number (steady)
  Login login;
  std::string topic;
  mosquitto* m = nullptr;
  bool connected = false;
  bool ever_connected = false;
  bool closing = false;
  Clock::time_point retry_at{};
  int losses = 0;   // connections lost (the flooder's: cut off by the hub)
  int refusals = 0;  // CONNACKs refusing it
  // steady: messages done (sent or failed), in order
  int next = 0;
  int failed = 0;  // not handed to libmosquitto (not connected at its time)
  std::int64_t acked = 0;
  // flood
  int qos = 1;
  int outstanding = 0;
  std::int64_t flood_sent = 0;
  // who serves it
  struct Group* group = nullptr;
};

// A thread serving its clients: it polls their sockets, has libmosquitto read or write each one
// that is ready, and publishes each message when it is due.
struct Group {
  Run& run;
  Sink* sink = nullptr;  // the subscriber's group only
  std::string ca;
  std::vector<std::unique_ptr<Conn>> conns;
  std::atomic<bool> stop{false};
  std::atomic<pid_t> tid{0};
  std::atomic<bool> failed{false};
  std::string error;
  int flood_retry_ms = 1000;
  std::vector<double> lateness_us;  // steady sends against their schedule
  std::thread thread;

  Group(Run& r, std::string ca_file) : run(r), ca(std::move(ca_file)) {}
  void start() { thread = std::thread([this] { serve(); }); }
  void finish() {
    stop = true;
    if (thread.joinable()) thread.join();
  }

  void serve();
  void open(Conn& c);
  void reconnect(Conn& c, Clock::time_point now);
  void send_due(Conn& c, Clock::time_point now, std::int64_t& wait_ns);
  bool flood(Conn& c);
  void close_all();
};

void on_connect(mosquitto* m, void* data, int code) {
  auto& c = *static_cast<Conn*>(data);
  if (code != 0) {
    ++c.refusals;
    c.retry_at = Clock::now() + (c.role == Role::flood ? std::chrono::milliseconds(c.group->flood_retry_ms) : retry_after_loss);
    mosquitto_disconnect(m);
    return;
  }
  c.connected = true;
  if (c.role == Role::subscriber) mosquitto_subscribe(m, nullptr, telemetry_filter, 1);
  if (c.role == Role::flood) {
    c.outstanding = 0;
    c.group->run.flood_connected = true;
  }
  if (c.role == Role::steady && !c.ever_connected) ++c.group->run.connected;
  c.ever_connected = true;
}

void on_disconnect(mosquitto*, void* data, int code) {
  auto& c = *static_cast<Conn*>(data);
  const bool was_connected = c.connected;
  c.connected = false;
  if (c.closing) return;
  if (was_connected && code != 0) ++c.losses;
  if (c.retry_at <= Clock::now())
    c.retry_at = Clock::now() + (c.role == Role::flood ? std::chrono::milliseconds(c.group->flood_retry_ms) : retry_after_loss);
}

void on_publish(mosquitto*, void* data, int) {
  auto& c = *static_cast<Conn*>(data);
  ++c.acked;
  if (c.outstanding > 0) --c.outstanding;
}

void on_subscribe(mosquitto*, void* data, int, int count, const int* granted) {
  auto& c = *static_cast<Conn*>(data);
  if (count == 1 && granted[0] != 0x80) c.group->run.subscribed = true;
}

void on_message(mosquitto*, void* data, const mosquitto_message* message) {
  const std::int64_t now = steady_ns();
  auto& c = *static_cast<Conn*>(data);
  Sink& sink = *c.group->sink;
  const std::string_view body(static_cast<const char*>(message->payload), static_cast<std::size_t>(message->payloadlen));
  if (body.rfind("{\"flood\":", 0) == 0) {
    ++sink.flood_seen;
    return;
  }
  // The body is short and ends without a terminator: parsed from a copy.
  char text[96];
  const std::size_t n = std::min(body.size(), sizeof text - 1);
  std::memcpy(text, body.data(), n);
  text[n] = '\0';
  int device = -1, k = -1;
  std::int64_t sent = 0;
  if (std::sscanf(text, "{\"device\":%d,\"n\":%d,\"sent\":%" SCNd64 "}", &device, &k, &sent) != 3 || device < 0 ||
      device >= static_cast<int>(sink.seen.size()) || k < 0 || k >= static_cast<int>(sink.seen[device].size())) {
    ++sink.unreadable;
    return;
  }
  char& seen = sink.seen[static_cast<std::size_t>(device)][static_cast<std::size_t>(k)];
  if (seen != 0) {
    ++sink.duplicates;
    return;
  }
  seen = 1;
  sink.latency_us.push_back(static_cast<double>(now - sent) / 1000);
  ++c.group->run.seen;
}

void Group::open(Conn& c) {
  c.group = this;
  c.m = mosquitto_new(c.login.id.c_str(), true, &c);
  if (c.m == nullptr) fail("cannot make an MQTT client");
  mosquitto_int_option(c.m, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V311);
  // Small packets go out at once, as the broker's do (set_tcp_nodelay).
  mosquitto_int_option(c.m, MOSQ_OPT_TCP_NODELAY, 1);
  if (mosquitto_tls_set(c.m, ca.c_str(), nullptr, nullptr, nullptr, nullptr) != MOSQ_ERR_SUCCESS)
    fail("cannot use the CA file " + ca);
  mosquitto_username_pw_set(c.m, c.login.user.c_str(), c.login.password.c_str());
  mosquitto_connect_callback_set(c.m, on_connect);
  mosquitto_disconnect_callback_set(c.m, on_disconnect);
  mosquitto_publish_callback_set(c.m, on_publish);
  mosquitto_subscribe_callback_set(c.m, on_subscribe);
  if (c.role == Role::subscriber) mosquitto_message_callback_set(c.m, on_message);
  // The TCP connection and the TLS handshake's start; the rest (and the CONNACK) in the loop.
  if (mosquitto_connect(c.m, host, port, 60) != MOSQ_ERR_SUCCESS) c.retry_at = Clock::now() + retry_after_loss;
}

void Group::reconnect(Conn& c, Clock::time_point now) {
  c.retry_at = now + (c.role == Role::flood ? std::chrono::milliseconds(flood_retry_ms) : retry_after_loss);
  mosquitto_reconnect(c.m);
}

void Group::send_due(Conn& c, Clock::time_point now, std::int64_t& wait_ns) {
  const std::int64_t now_ns = steady_ns(now);
  while (c.next < run.seconds) {
    const std::int64_t due = run.due_ns(c.index, c.next);
    if (due > now_ns) {
      wait_ns = std::min(wait_ns, due - now_ns);
      return;
    }
    char body[96];
    const std::int64_t sent = steady_ns();
    const int length = std::snprintf(body, sizeof body, "{\"device\":%d,\"n\":%d,\"sent\":%" PRId64 "}", c.index, c.next, sent);
    lateness_us.push_back(static_cast<double>(sent - due) / 1000);
    if (c.connected && mosquitto_publish(c.m, nullptr, c.topic.c_str(), length, body, 1, false) == MOSQ_ERR_SUCCESS) {
      ++run.sent;
    } else {
      ++c.failed;
    }
    ++c.next;
  }
}

// As fast as it can: QoS 1 with libmosquitto's window full, QoS 0 while the socket takes more.
// True when it could send more at once (else it waits for acknowledgements or a writable socket).
bool Group::flood(Conn& c) {
  for (int batch = 0; batch < 64; ++batch) {
    if (c.qos == 1 && c.outstanding >= flood_window) return false;
    if (c.qos == 0 && mosquitto_want_write(c.m)) return false;
    char body[64];
    const int length = std::snprintf(body, sizeof body, "{\"flood\":%" PRId64 ",\"sent\":%" PRId64 "}", c.flood_sent, steady_ns());
    if (mosquitto_publish(c.m, nullptr, c.topic.c_str(), length, body, c.qos, false) != MOSQ_ERR_SUCCESS) return false;
    ++c.flood_sent;
    if (c.qos == 1) ++c.outstanding;
  }
  return true;
}

// What poll said of a client's socket, carried out. (Not mosquitto_loop: its select() takes no
// descriptor from 1024 on, and three hundred clients have three times as many.) A lost
// connection ends in on_disconnect, called by libmosquitto.
void work(mosquitto* m, short revents, bool sweep) {
  if (mosquitto_socket(m) >= 0 && (revents & (POLLIN | POLLERR | POLLHUP)) != 0) mosquitto_loop_read(m, 1);
  // What the callbacks queued (a PUBACK, a SUBSCRIBE) goes out at once.
  if (mosquitto_socket(m) >= 0 && ((revents & POLLOUT) != 0 || mosquitto_want_write(m))) mosquitto_loop_write(m, 1);
  if (sweep && mosquitto_socket(m) >= 0) mosquitto_loop_misc(m);
}

void Group::close_all() {
  for (auto& c : conns) {
    c->closing = true;
    if (c->connected) mosquitto_disconnect(c->m);
  }
  const Clock::time_point deadline = Clock::now() + 2s;
  std::vector<pollfd> fds;
  while (Clock::now() < deadline) {
    fds.clear();
    for (auto& c : conns) {
      const int fd = mosquitto_socket(c->m);
      if (fd >= 0) fds.push_back({fd, static_cast<short>(POLLIN | (mosquitto_want_write(c->m) ? POLLOUT : 0)), 0});
    }
    if (fds.empty()) break;
    poll(fds.data(), fds.size(), 50);
    for (auto& c : conns) work(c->m, POLLIN | POLLOUT, false);
  }
  for (auto& c : conns) {
    mosquitto_destroy(c->m);
    c->m = nullptr;
  }
}

void Group::serve() {
  tid = gettid();
  try {
    for (auto& c : conns) open(*c);
    std::vector<pollfd> fds;
    std::vector<Conn*> of_fd;
    Clock::time_point last_sweep = Clock::now();
    while (!stop) {
      const Clock::time_point now = Clock::now();
      std::int64_t wait_ns = 50'000'000;
      const bool sending = run.start_ns.load() != 0 && steady_ns(now) >= run.start_ns.load();
      for (auto& c : conns) {
        if (mosquitto_socket(c->m) < 0 && now >= c->retry_at) {
          reconnect(*c, now);
          wait_ns = std::min<std::int64_t>(wait_ns, 10'000'000);
        }
        if (c->role == Role::steady && run.start_ns.load() != 0) send_due(*c, now, wait_ns);
        if (c->role == Role::flood && c->connected && sending && steady_ns(now) < run.end_ns() && flood(*c)) wait_ns = 0;
      }
      fds.clear();
      of_fd.clear();
      for (auto& c : conns) {
        const int fd = mosquitto_socket(c->m);
        if (fd < 0) continue;
        fds.push_back({fd, static_cast<short>(POLLIN | (mosquitto_want_write(c->m) ? POLLOUT : 0)), 0});
        of_fd.push_back(c.get());
      }
      // Woken by the socket or when the next message is due, to the microsecond.
      const timespec wait{static_cast<time_t>(wait_ns / 1'000'000'000), static_cast<long>(wait_ns % 1'000'000'000)};
      ppoll(fds.data(), fds.size(), &wait, nullptr);
      // Every second, the keep-alive pings (and the check that the broker answers them).
      const bool sweep = Clock::now() - last_sweep >= 1s;
      for (std::size_t i = 0; i < fds.size(); ++i) work(of_fd[i]->m, fds[i].revents, sweep);
      if (sweep) last_sweep = Clock::now();
    }
  } catch (const std::exception& e) {
    error = e.what();
    failed = true;
  }
  close_all();
}

// One server-sent event: a telemetry message carries the device's body, which holds its send time.
void ViewWatch::event(const std::string& name, const std::string& data) {
  const std::int64_t now = steady_ns();
  streaming = true;
  if (name != "telemetry") return;
  const nlohmann::json message = nlohmann::json::parse(data, nullptr, false);
  if (!message.is_object() || !message.contains("body") || !message["body"].is_string()) {
    ++unreadable;
    return;
  }
  const std::string body = message["body"];
  int device = -1, k = -1;
  std::int64_t sent = 0;
  if (std::sscanf(body.c_str(), "{\"device\":%d,\"n\":%d,\"sent\":%" SCNd64 "}", &device, &k, &sent) != 3 ||
      device < 0 || device >= static_cast<int>(seen_once.size()) || k < 0 ||
      k >= static_cast<int>(seen_once[static_cast<std::size_t>(device)].size())) {
    ++unreadable;
    return;
  }
  char& once = seen_once[static_cast<std::size_t>(device)][static_cast<std::size_t>(k)];
  if (once != 0) {
    ++duplicates;
    return;
  }
  once = 1;
  latency_us.push_back(static_cast<double>(now - sent) / 1000);
  ++seen;
}

// Reads /events until told to stop: events are blocks of "event: NAME" and "data: ..." lines,
// ended by an empty line.
void ViewWatch::read_events() {
  httplib::Client client(host, port);
  client.set_read_timeout(5, 0);
  std::string buffer, name, data;
  const httplib::Headers headers{{"X-Hubsim-Token", token}};
  const httplib::Result result = client.Get("/events", headers, [&](const char* bytes, std::size_t size) {
    buffer.append(bytes, size);
    std::size_t line_end = 0;
    while ((line_end = buffer.find('\n')) != std::string::npos) {
      std::string line = buffer.substr(0, line_end);
      buffer.erase(0, line_end + 1);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (line.empty()) {
        if (!data.empty() || !name.empty()) event(name.empty() ? "message" : name, data);
        name.clear();
        data.clear();
      } else if (line.rfind("event:", 0) == 0) {
        name = line.substr(line.find_first_not_of(' ', 6) == std::string::npos ? line.size() : line.find_first_not_of(' ', 6));
      } else if (line.rfind("data:", 0) == 0) {
        const std::size_t from = line.size() > 5 && line[5] == ' ' ? 6 : 5;
        data += (data.empty() ? "" : "\n") + line.substr(from);
      }
    }
    return !stop.load();
  });
  if (!stop && !result) error = "the view's events ended: " + httplib::to_string(result.error());
  else if (!stop && result->status != 200) error = "the view answered /events with " + std::to_string(result->status);
}

// The view started for the hub's state folder, listening on a free port of the loopback: its
// address and token from STATE_DIR/view.url, its pid from STATE_DIR/view.pid.
void start_view(const std::string& script, const std::string& state, const std::vector<std::string>& env,
                ViewWatch& view) {
  fs::remove(state + "/view.url");
  Command command{{"/bin/bash", script, "--port", "0", state}, env, state + "/view.out", state + "/view.err"};
  const pid_t script_pid = spawn(command);
  const Clock::time_point deadline = Clock::now() + 30s;
  while (!fs::exists(state + "/view.url") || first_line(state + "/view.url").empty()) {
    int status = 0;
    if (waitpid(script_pid, &status, WNOHANG) == script_pid)
      fail("view.sh ended before it listened: " + read_text(state + "/view.err"));
    if (Clock::now() > deadline) fail("view.sh did not listen within 30 s");
    std::this_thread::sleep_for(20ms);
  }
  const std::string url = first_line(state + "/view.url");
  // http://HOST:PORT/?token=TOKEN
  const std::size_t host_start = url.find("://") + 3, port_colon = url.rfind(':', url.find('/', host_start));
  const std::size_t token_at = url.find("token=");
  if (url.rfind("http://", 0) != 0 || port_colon == std::string::npos || token_at == std::string::npos)
    fail("view.url holds no address of the loopback with a token");
  view.host = url.substr(host_start, port_colon - host_start);
  if (view.host.size() > 2 && view.host.front() == '[') view.host = view.host.substr(1, view.host.size() - 2);
  view.port = std::stoi(url.substr(port_colon + 1));
  view.token = url.substr(token_at + 6);
  view.token = view.token.substr(0, view.token.find_first_of("&#"));
  view.pid = static_cast<pid_t>(std::stol(first_line(state + "/view.pid")));
}

// ---------------------------------------------------------------------------------------------
// One run against one broker: the subscriber, the devices (and maybe the flooder), a minute of
// messages, what the broker spent and what the subscriber saw.

struct Plan {
  int devices = 0;
  int seconds = 0;
  int flood_qos = -1;  // -1: no flood
};

struct Result {
  int devices = 0;
  double cpu_share = 0;          // of one core, over the sending time
  double login_ms = 0;           // until every device had its CONNACK
  double login_cpu_ms = 0;       // the broker's CPU for them
  long rss_idle_kb = 0, rss_end_kb = 0, hwm_kb = 0;
  std::int64_t planned = 0, sent = 0, seen = 0, duplicates = 0, unreadable = 0, not_sent = 0;
  double median_ms = 0, p99_ms = 0, max_ms = 0;
  double generator_share = 0, busiest_thread_share = 0, subscriber_share = 0;
  double late_p99_ms = 0, late_max_ms = 0;
  int device_losses = 0;
  std::int64_t flood_sent = 0, flood_seen = 0;
  int flood_cuts = 0, flood_refusals = 0;
  double flood_thread_share = 0;
  std::int64_t lost() const { return planned - seen; }
};

double process_cpu_us() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1e6 +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec);
}

template <typename Done>
void wait_for(Done done, std::chrono::milliseconds limit, const std::function<void()>& check, const std::string& what) {
  const Clock::time_point deadline = Clock::now() + limit;
  while (!done()) {
    check();
    if (Clock::now() > deadline) fail("waited in vain for " + what);
    std::this_thread::sleep_for(5ms);
  }
}

Result run_plan(const Target& target, const Plan& plan, const Options& o, ViewWatch* view = nullptr) {
  Run run;
  run.devices = plan.devices;
  run.seconds = plan.seconds;
  Sink sink;
  sink.seen.assign(static_cast<std::size_t>(plan.devices), std::vector<char>(static_cast<std::size_t>(plan.seconds), 0));
  sink.latency_us.reserve(static_cast<std::size_t>(plan.devices) * static_cast<std::size_t>(plan.seconds));
  std::vector<std::unique_ptr<Group>> groups;
  const auto telemetry_topic = [](const std::string& id) {
    // As a device sends JSON: its content type and encoding as system properties.
    return "devices/" + id + "/messages/events/%24.ct=application%2Fjson&%24.ce=utf-8";
  };
  const auto new_group = [&](std::vector<std::unique_ptr<Conn>> conns) {
    auto g = std::make_unique<Group>(run, target.ca);
    g->conns = std::move(conns);
    g->flood_retry_ms = o.flood_retry_ms;
    groups.push_back(std::move(g));
    return groups.back().get();
  };
  const auto check = [&] {
    for (auto& g : groups)
      if (g->failed) fail(g->error);
    if (view != nullptr && !view->error.empty()) fail(view->error);
  };
  const auto stop_all = [&] {
    for (auto& g : groups) g->finish();
    if (view != nullptr) {
      view->stop = true;
      if (view->thread.joinable()) view->thread.join();
    }
  };
  Result r;
  r.devices = plan.devices;
  try {
    // The subscriber first, on a thread of its own.
    std::vector<std::unique_ptr<Conn>> sub;
    sub.push_back(std::make_unique<Conn>());
    sub[0]->role = Role::subscriber;
    sub[0]->login = target.subscriber;
    Group* subscriber = new_group(std::move(sub));
    subscriber->sink = &sink;
    subscriber->start();
    wait_for([&] { return run.subscribed.load(); }, 30s, check, "the subscriber's SUBACK");
    r.rss_idle_kb = status_kb(target.pid, "VmRSS");
    if (view != nullptr) {
      view->seen_once = sink.seen;
      view->latency_us.reserve(sink.latency_us.capacity());
      view->thread = std::thread([view] { view->read_events(); });
      wait_for([&] { return view->streaming.load(); }, 30s, check, "the view's first event");
    }

    const double cpu_before_logins = broker_cpu_us(target.pid);
    const Clock::time_point logins = Clock::now();
    std::vector<Group*> senders;
    for (int first = 0; first < plan.devices; first += o.per_thread) {
      std::vector<std::unique_ptr<Conn>> conns;
      for (int i = first; i < std::min(plan.devices, first + o.per_thread); ++i) {
        auto c = std::make_unique<Conn>();
        c->index = i;
        c->login = target.devices[static_cast<std::size_t>(i)];
        c->topic = telemetry_topic(c->login.id);
        conns.push_back(std::move(c));
      }
      senders.push_back(new_group(std::move(conns)));
    }
    for (Group* g : senders) g->start();
    wait_for([&] { return run.connected.load() == plan.devices; }, 120s, check,
             "the CONNACKs of " + std::to_string(plan.devices) + " devices (" + std::to_string(run.connected.load()) + " came)");
    r.login_ms = us_since(logins) / 1000;
    r.login_cpu_ms = (broker_cpu_us(target.pid) - cpu_before_logins) / 1000;

    Group* flooder = nullptr;
    if (plan.flood_qos >= 0) {
      std::vector<std::unique_ptr<Conn>> conns;
      conns.push_back(std::make_unique<Conn>());
      conns[0]->role = Role::flood;
      conns[0]->qos = plan.flood_qos;
      conns[0]->login = target.flooder;
      conns[0]->topic = telemetry_topic(target.flooder.id);
      flooder = new_group(std::move(conns));
      flooder->start();
      wait_for([&] { return run.flood_connected.load(); }, 30s, check, "the flooder's CONNACK");
    }

    // Sending starts a little later, on every thread at once.
    const Clock::time_point start = Clock::now() + 500ms;
    run.start_ns = steady_ns(start);
    std::this_thread::sleep_until(start);
    const double broker_a = broker_cpu_us(target.pid), self_a = process_cpu_us();
    const double view_a = view != nullptr ? broker_cpu_us(view->pid) : 0;
    std::vector<double> threads_a;
    for (auto& g : groups) threads_a.push_back(thread_cpu_us(g->tid));
    const Clock::time_point end = start + std::chrono::seconds(plan.seconds);
    int samples = 0;
    while (Clock::now() < end) {
      check();
      // The view's memory at a quarter and at half of the sending time.
      if (view != nullptr && samples < 2 && Clock::now() >= start + (end - start) * (samples + 1) / 4) {
        view->rss_kb[samples] = status_kb(view->pid, "VmRSS");
        ++samples;
      }
      std::this_thread::sleep_until(std::min(end, Clock::now() + 200ms));
    }
    const double wall_us = us_since(start);
    r.cpu_share = (broker_cpu_us(target.pid) - broker_a) / wall_us;
    if (view != nullptr) {
      view->cpu_share = (broker_cpu_us(view->pid) - view_a) / wall_us;
      view->rss_kb[2] = status_kb(view->pid, "VmRSS");
      view->hwm_kb = status_kb(view->pid, "VmHWM");
    }
    r.generator_share = (process_cpu_us() - self_a) / wall_us;
    for (std::size_t i = 0; i < groups.size(); ++i) {
      const double share = (thread_cpu_us(groups[i]->tid) - threads_a[i]) / wall_us;
      if (groups[i].get() == subscriber) r.subscriber_share = share;
      else if (groups[i].get() == flooder) r.flood_thread_share = share;
      else r.busiest_thread_share = std::max(r.busiest_thread_share, share);
    }
    r.rss_end_kb = status_kb(target.pid, "VmRSS");
    r.hwm_kb = status_kb(target.pid, "VmHWM");

    if (flooder != nullptr) flooder->finish();
    // Every message due has been handed out by now (or was late: the wait covers it too).
    const std::int64_t planned = static_cast<std::int64_t>(plan.devices) * plan.seconds;
    const Clock::time_point drained = Clock::now() + drain_limit;
    while ((run.seen.load() < planned || (view != nullptr && view->seen.load() < planned)) && Clock::now() < drained) {
      check();
      std::this_thread::sleep_for(10ms);
    }
    stop_all();
    r.planned = planned;
  } catch (...) {
    stop_all();
    throw;
  }
  r.sent = run.sent;
  r.seen = run.seen;
  r.duplicates = sink.duplicates;
  r.unreadable = sink.unreadable;
  r.flood_seen = sink.flood_seen;
  r.median_ms = median(sink.latency_us) / 1000;
  r.p99_ms = percentile(sink.latency_us, 0.99) / 1000;
  r.max_ms = percentile(sink.latency_us, 1.0) / 1000;
  std::vector<double> late;
  for (auto& g : groups) {
    late.insert(late.end(), g->lateness_us.begin(), g->lateness_us.end());
    for (auto& c : g->conns) {
      if (c->role == Role::steady) {
        r.device_losses += c->losses;
        r.not_sent += c->failed;
      }
      if (c->role == Role::flood) {
        r.flood_sent = c->flood_sent;
        r.flood_cuts = c->losses;
        r.flood_refusals = c->refusals;
      }
    }
  }
  r.late_p99_ms = percentile(late, 0.99) / 1000;
  r.late_max_ms = percentile(late, 1.0) / 1000;
  return r;
}

// ---------------------------------------------------------------------------------------------
// The brokers of this benchmark: one state folder with the class registered.

struct Setup {
  Options options;
  std::string state;
  std::vector<std::string> keys;  // the class's device keys, then the flooder's
  std::vector<std::string> bare_passwords;  // the same devices on the bare broker, then the subscriber
  std::string mosquitto;  // the broker binary the hub runs
  cpu_set_t broker_cpus{};
  bool pinned = false;
  std::string script(const std::string& name) const { return options.source + "/hubsim/" + name; }
  std::vector<std::string> env() const { return {"HUBSIM_PLUGIN=" + options.plugin}; }
  int all_devices() const { return std::max(options.devices, options.honest); }
};

std::string base64(const std::vector<unsigned char>& raw) {
  std::string out(4 * ((raw.size() + 2) / 3) + 1, '\0');
  out.resize(static_cast<std::size_t>(
      EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), raw.data(), static_cast<int>(raw.size()))));
  return out;
}

// The registry as add-device.sh writes it: each device with a fresh random 32-byte key, enabled
// (a new file, mode 0600, renamed over the old one). start.sh keeps it.
void register_devices(Setup& setup) {
  std::string json = "{\"devices\": {";
  for (int i = 0; i <= setup.all_devices(); ++i) {
    std::vector<unsigned char> key(32);
    if (RAND_bytes(key.data(), 32) != 1) fail("no random bytes");
    setup.keys.push_back(base64(key));
    const std::string id = i < setup.all_devices() ? device_id(i) : flooder_id;
    json += std::string(i == 0 ? "" : ", ") + "\"" + id + "\": {\"key\": \"" + setup.keys.back() + "\", \"enabled\": true}";
  }
  json += "}}\n";
  write_private(setup.state + "/registry.json.new", json);
  fs::rename(setup.state + "/registry.json.new", setup.state + "/registry.json");

  std::vector<std::pair<std::string, std::string>> users;
  for (int i = 0; i <= setup.all_devices(); ++i) {
    setup.bare_passwords.push_back(random_hex(24));
    users.emplace_back(i < setup.all_devices() ? device_id(i) : flooder_id, setup.bare_passwords.back());
  }
  setup.bare_passwords.push_back(random_hex(24));
  users.emplace_back("bench-subscriber", setup.bare_passwords.back());
  write_password_file(setup.state + "/bare.passwd", users);
}

// The broker on the CPU kept for it, every thread of it.
void pin_broker(const Setup& setup, pid_t pid) {
  if (!setup.pinned) return;
  const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  for (const auto& entry : fs::directory_iterator(tasks)) {
    const pid_t tid = static_cast<pid_t>(std::stol(entry.path().filename().string()));
    if (sched_setaffinity(tid, sizeof setup.broker_cpus, &setup.broker_cpus) != 0)
      fail("cannot pin the broker to its CPU: " + std::string(std::strerror(errno)));
  }
}

Target hub_target(const Setup& setup, pid_t pid) {
  Target t;
  t.hub = true;
  t.pid = pid;
  t.ca = setup.state + "/ca.crt";
  t.subscriber = {std::string(monitor_user) + "-bench-" + std::to_string(getpid()), monitor_user,
                  first_line(setup.state + "/monitor.password")};
  const std::int64_t expiry = std::time(nullptr) + 24 * 3600;
  const auto login = [&](const std::string& id, const std::string& key) {
    const std::optional<std::string> token = hubcodec::make_sas_token(host, id, key, expiry);
    if (!token) fail("a device key is not Base64");
    return Login{id, std::string(host) + "/" + id + "/?api-version=" + api_version, *token};
  };
  for (int i = 0; i < setup.all_devices(); ++i) t.devices.push_back(login(device_id(i), setup.keys[static_cast<std::size_t>(i)]));
  t.flooder = login(flooder_id, setup.keys.back());
  return t;
}

Target bare_target(const Setup& setup, pid_t pid) {
  Target t;
  t.hub = false;
  t.pid = pid;
  t.ca = setup.state + "/ca.crt";
  t.subscriber = {"bench-subscriber-" + std::to_string(getpid()), "bench-subscriber", setup.bare_passwords.back()};
  for (int i = 0; i < setup.all_devices(); ++i)
    t.devices.push_back({device_id(i), device_id(i), setup.bare_passwords[static_cast<std::size_t>(i)]});
  t.flooder = {flooder_id, flooder_id, setup.bare_passwords[static_cast<std::size_t>(setup.all_devices())]};
  return t;
}

pid_t start_hub(Setup& setup) {
  std::vector<std::string> args;
  if (setup.options.telemetry_limit > 0) args = {"--telemetry-limit", std::to_string(setup.options.telemetry_limit)};
  args.push_back(setup.state);
  pid_t pid = 0;
  try {
    pid = bench::start_hub(setup.script("start.sh"), args, setup.state, setup.env());
  } catch (const std::exception& error) {
    if (setup.options.telemetry_limit == 0) throw;
    fail(std::string(error.what()) + " (does this start.sh take --telemetry-limit? Without the option the hub's own default applies)");
  }
  setup.mosquitto = program_of(pid);
  pin_broker(setup, pid);
  return pid;
}

void stop_hub(const Setup& setup) { bench::stop_hub(setup.script("stop.sh"), setup.state, setup.env()); }

pid_t start_bare(const Setup& setup) {
  write_bare_config(setup.state, setup.state + "/bare.passwd", setup.state + "/bare.conf");
  const pid_t pid = bench::start_bare(setup.mosquitto, setup.state + "/bare.conf", setup.state + "/bare.log");
  pin_broker(setup, pid);
  return pid;
}

// ---------------------------------------------------------------------------------------------
// Reports.

void describe(const char* side, const Result& r) {
  std::fprintf(stderr,
               "hubsim_class_bench:   %s: broker CPU %.1f %%, RSS %ld KB (idle %ld, peak %ld); end to end %.2f ms "
               "(99 %%: %.2f, most %.1f); %" PRId64 " of %" PRId64 " seen; generator CPU %.1f %% (busiest thread "
               "%.1f %%, subscriber %.1f %%), sends late %.2f ms at 99 %%\n",
               side, 100 * r.cpu_share, r.rss_end_kb, r.rss_idle_kb, r.hwm_kb, r.median_ms, r.p99_ms, r.max_ms, r.seen,
               r.planned, 100 * r.generator_share, 100 * r.busiest_thread_share, 100 * r.subscriber_share,
               r.late_p99_ms);
  if (r.flood_sent > 0 || r.flood_cuts > 0)
    std::fprintf(stderr,
                 "hubsim_class_bench:   flood: %" PRId64 " sent, %" PRId64 " seen by the subscriber, cut off %d times, "
                 "%d logins refused, its thread %.0f %% of a core\n",
                 r.flood_sent, r.flood_seen, r.flood_cuts, r.flood_refusals, 100 * r.flood_thread_share);
}

double med(const std::vector<Result>& rs, double (*field)(const Result&)) {
  std::vector<double> v;
  for (const Result& r : rs) v.push_back(field(r));
  return median(v);
}

struct Figure {
  const char* name;
  double (*field)(const Result&);
  const char* format;
};

const std::vector<Figure>& load_figures() {
  static const std::vector<Figure> figures{
      {"broker CPU share, % of one core", [](const Result& r) { return 100 * r.cpu_share; }, "%.2f"},
      {"broker memory at the end (VmRSS), KB", [](const Result& r) { return double(r.rss_end_kb); }, "%.0f"},
      {"broker memory peak (VmHWM), KB", [](const Result& r) { return double(r.hwm_kb); }, "%.0f"},
      {"  before the devices' logins (VmRSS), KB", [](const Result& r) { return double(r.rss_idle_kb); }, "%.0f"},
      {"  growth per connected device, KB",
       [](const Result& r) { return double(r.rss_end_kb - r.rss_idle_kb) / r.devices; }, "%.1f"},
      {"end to end, median, ms", [](const Result& r) { return r.median_ms; }, "%.3f"},
      {"end to end, 99th percentile, ms", [](const Result& r) { return r.p99_ms; }, "%.3f"},
      {"end to end, slowest, ms", [](const Result& r) { return r.max_ms; }, "%.2f"},
      {"messages lost", [](const Result& r) { return double(r.lost()); }, "%.0f"},
      {"all logins until the last CONNACK, ms", [](const Result& r) { return r.login_ms; }, "%.0f"},
      {"  broker CPU for them, ms", [](const Result& r) { return r.login_cpu_ms; }, "%.0f"},
  };
  return figures;
}

void load_report(const Options& o, const std::vector<Result>& hub, const std::vector<Result>& bare) {
  std::printf("\n%d devices connected at once from one process, each sending one QoS 1 message a second for %d s,\n"
              "one subscriber of all telemetry; the hub (mosquitto + hubsim_auth.so) against the bare broker (the\n"
              "same mosquitto, listener, certificate and configuration, a password file, no plugin); %s:\n\n",
              o.devices, o.seconds, o.rounds == 1 ? "one round" : (std::to_string(o.rounds) + " rounds, medians").c_str());
  std::printf("  %-44s %10s %10s %7s\n", "figure", "hub", "bare", "ratio");
  for (const Figure& f : load_figures()) {
    const double h = med(hub, f.field), b = med(bare, f.field);
    char hs[32], bs[32], ratio[16] = "-";
    std::snprintf(hs, sizeof hs, f.format, h);
    std::snprintf(bs, sizeof bs, f.format, b);
    if (b > 0) std::snprintf(ratio, sizeof ratio, "%.2f", h / b);
    std::printf("  %-44s %10s %10s %7s\n", f.name, hs, bs, ratio);
  }
  // The load generator's own figures: far from a core per thread, sends on time.
  const auto gen = [&](const std::vector<Result>& rs, const char* side) {
    std::printf("  load generator on the %s: %.1f %% of a core in all, busiest sending thread %.1f %%, subscriber "
                "%.1f %%; sends late against their schedule %.2f ms at the 99th percentile, %.2f ms at most; "
                "%.0f messages not sent, %.0f connections lost, %.0f duplicates\n",
                side, med(rs, [](const Result& r) { return 100 * r.generator_share; }),
                med(rs, [](const Result& r) { return 100 * r.busiest_thread_share; }),
                med(rs, [](const Result& r) { return 100 * r.subscriber_share; }),
                med(rs, [](const Result& r) { return r.late_p99_ms; }), med(rs, [](const Result& r) { return r.late_max_ms; }),
                med(rs, [](const Result& r) { return double(r.not_sent); }),
                med(rs, [](const Result& r) { return double(r.device_losses); }),
                med(rs, [](const Result& r) { return double(r.duplicates); }));
  };
  gen(hub, "hub");
  gen(bare, "bare broker");
  std::fflush(stdout);
}

void load(Setup& setup) {
  const Options& o = setup.options;
  std::vector<Result> hub, bare;
  for (int round = 0; round < o.rounds; ++round) {
    // The hub first in odd rounds: its start writes the configuration the bare broker copies.
    for (const bool on_hub : round % 2 == 0 ? std::vector{true, false} : std::vector{false, true}) {
      std::fprintf(stderr, "hubsim_class_bench: load, round %d of %d, %s: %d devices for %d s\n", round + 1, o.rounds,
                   on_hub ? "hub" : "bare broker", o.devices, o.seconds);
      if (on_hub) {
        const pid_t pid = start_hub(setup);
        hub.push_back(run_plan(hub_target(setup, pid), {o.devices, o.seconds, -1}, o));
        stop_hub(setup);
        describe("hub", hub.back());
      } else {
        const pid_t pid = start_bare(setup);
        bare.push_back(run_plan(bare_target(setup, pid), {o.devices, o.seconds, -1}, o));
        stop_bare();
        describe("bare broker", bare.back());
      }
    }
  }
  load_report(o, hub, bare);
}

void fairness(Setup& setup) {
  const Options& o = setup.options;
  std::vector<int> floods{-1};
  floods.insert(floods.end(), o.flood_qos.begin(), o.flood_qos.end());
  std::vector<std::vector<Result>> results(floods.size());
  const pid_t pid = start_hub(setup);
  try {
    const Target target = hub_target(setup, pid);
    for (int round = 0; round < o.rounds; ++round) {
      for (std::size_t f = 0; f < floods.size(); ++f) {
        std::fprintf(stderr, "hubsim_class_bench: fairness, round %d of %d: %d devices for %d s, %s\n", round + 1,
                     o.rounds, o.honest, o.seconds,
                     floods[f] < 0 ? "no flood" : ("a flood of QoS " + std::to_string(floods[f])).c_str());
        results[f].push_back(run_plan(target, {o.honest, o.seconds, floods[f]}, o));
        describe("hub", results[f].back());
      }
    }
  } catch (...) {
    stop_hub(setup);
    throw;
  }
  stop_hub(setup);

  const std::string limit = o.telemetry_limit > 0 ? std::to_string(o.telemetry_limit) + " a second" : "start.sh's default";
  std::printf("\nFairness on the hub: %d devices each sending one QoS 1 message a second for %d s, without and with one\n"
              "more device publishing as fast as it can, reconnecting %d ms after it is cut off (telemetry limit: %s); %s:\n\n",
              o.honest, o.seconds, o.flood_retry_ms, limit.c_str(),
              o.rounds == 1 ? "one round" : (std::to_string(o.rounds) + " rounds, medians").c_str());
  std::printf("  %-18s %9s %9s %7s %7s %11s %9s %11s %11s %6s\n", "flood", "median ms", "p99 ms", "ratio", "ratio",
              "lost/sent", "broker", "flood sent", "flood seen", "cut");
  std::printf("  %-18s %9s %9s %7s %7s %11s %9s %11s %11s %6s\n", "", "", "", "median", "p99", "", "CPU %", "", "",
              "off");
  const double base_median = med(results[0], [](const Result& r) { return r.median_ms; });
  const double base_p99 = med(results[0], [](const Result& r) { return r.p99_ms; });
  bool within = true;
  for (std::size_t f = 0; f < floods.size(); ++f) {
    const auto& rs = results[f];
    const double m = med(rs, [](const Result& r) { return r.median_ms; });
    const double p = med(rs, [](const Result& r) { return r.p99_ms; });
    if (f > 0) within = within && m <= 2 * base_median && p <= 2 * base_p99;
    char lost[32];
    std::snprintf(lost, sizeof lost, "%.0f/%.0f", med(rs, [](const Result& r) { return double(r.lost()); }),
                  med(rs, [](const Result& r) { return double(r.planned); }));
    const std::string name = floods[f] < 0 ? "none" : "QoS " + std::to_string(floods[f]);
    std::printf("  %-18s %9.3f %9.3f %7.2f %7.2f %11s %9.1f %11.0f %11.0f %6.0f\n", name.c_str(), m, p, m / base_median,
                p / base_p99, lost, med(rs, [](const Result& r) { return 100 * r.cpu_share; }),
                med(rs, [](const Result& r) { return double(r.flood_sent); }),
                med(rs, [](const Result& r) { return double(r.flood_seen); }),
                med(rs, [](const Result& r) { return double(r.flood_cuts); }));
  }
  std::printf("  criterion: flooded median and 99th percentile within twice the unflooded: %s\n", within ? "met" : "NOT met");
  bool never_cut = true;
  for (std::size_t f = 1; f < floods.size(); ++f)
    for (const Result& r : results[f]) never_cut = never_cut && r.flood_cuts == 0;
  if (floods.size() > 1 && never_cut)
    std::printf("  (the flooder was never cut off: this hub has no per-device telemetry limit, or the flood stayed under it)\n");
  std::fflush(stdout);
}

// The load on the hub with its view beside it: the view's events against the monitor's messages.
void view(Setup& setup) {
  const Options& o = setup.options;
  std::fprintf(stderr, "hubsim_class_bench: view: %d devices for %d s, the hub's view reading every message\n",
               o.devices, o.view_seconds);
  const pid_t pid = start_hub(setup);
  ViewWatch watch;
  Result r;
  try {
    start_view(setup.script("view.sh"), setup.state, setup.env(), watch);
    r = run_plan(hub_target(setup, pid), {o.devices, o.view_seconds, -1}, o, &watch);
  } catch (...) {
    if (watch.pid > 0) kill(watch.pid, SIGTERM);
    stop_hub(setup);
    throw;
  }
  // stop.sh ends the view too.
  stop_hub(setup);
  describe("hub", r);
  const std::int64_t planned = r.planned;
  const double view_median = median(watch.latency_us) / 1000, view_p99 = percentile(watch.latency_us, 0.99) / 1000,
               view_max = percentile(watch.latency_us, 1.0) / 1000;
  std::printf("\nThe hub's view beside its monitor: %d devices, each sending one QoS 1 message a second for %d s (%d a\n"
              "second in all); the view's server-sent events read by this process as the page reads them, against\n"
              "the same messages at a monitor subscriber of the same run:\n\n",
              o.devices, o.view_seconds, o.devices);
  std::printf("  %-44s %10s %10s %7s\n", "figure", "view", "monitor", "ratio");
  const auto row = [](const char* name, double v, double m, const char* format) {
    char vs[32], ms[32], ratio[16] = "-";
    std::snprintf(vs, sizeof vs, format, v);
    std::snprintf(ms, sizeof ms, format, m);
    if (m > 0) std::snprintf(ratio, sizeof ratio, "%.2f", v / m);
    std::printf("  %-44s %10s %10s %7s\n", name, vs, ms, ratio);
  };
  row("end to end, median, ms", view_median, r.median_ms, "%.3f");
  row("end to end, 99th percentile, ms", view_p99, r.p99_ms, "%.3f");
  row("end to end, slowest, ms", view_max, r.max_ms, "%.2f");
  row("messages seen", static_cast<double>(watch.seen.load()), static_cast<double>(r.seen), "%.0f");
  std::printf("  %-44s %10.0f\n", "messages seen twice by the view", static_cast<double>(watch.duplicates));
  const bool within = watch.seen.load() == planned && view_max < 1000;
  std::printf("  criterion: every message on the view's events within 1 s of its send: %s\n",
              within ? "met" : "NOT met");
  std::printf("  the view: %.1f %% of a core; memory (VmRSS) at a quarter of the time %ld KB, at half %ld KB, at the\n"
              "  end %ld KB (peak %ld KB): end/half %.2f, growth in the second half %.1f KB per device\n",
              100 * watch.cpu_share, watch.rss_kb[0], watch.rss_kb[1], watch.rss_kb[2], watch.hwm_kb,
              watch.rss_kb[1] > 0 ? static_cast<double>(watch.rss_kb[2]) / static_cast<double>(watch.rss_kb[1]) : 0.0,
              static_cast<double>(watch.rss_kb[2] - watch.rss_kb[1]) / o.devices);
  std::fflush(stdout);
}

// ---------------------------------------------------------------------------------------------

void on_signal(int signal_number) {
  kill_brokers();
  _exit(128 + signal_number);
}

bool number(const char* text, int low, int high, int& out) {
  char* end = nullptr;
  const long value = std::strtol(text, &end, 10);
  if (end == text || *end != '\0' || value < low || value > high) return false;
  out = static_cast<int>(value);
  return true;
}

bool parse(int argc, char** argv, Options& o) {
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--no-pin") {
      o.pin = false;
      continue;
    }
    if (i + 1 >= argc) return false;
    const char* v = argv[++i];
    bool ok = true;
    if (a == "--devices") ok = number(v, 1, 5000, o.devices);
    else if (a == "--seconds") ok = number(v, 1, 3600, o.seconds);
    else if (a == "--view-seconds") ok = number(v, 1, 3600, o.view_seconds);
    else if (a == "--honest") ok = number(v, 1, 5000, o.honest);
    else if (a == "--per-thread") ok = number(v, 1, 1000, o.per_thread);
    else if (a == "--rounds") ok = number(v, 1, 100, o.rounds);
    else if (a == "--flood-retry-ms") ok = number(v, 0, 60000, o.flood_retry_ms);
    else if (a == "--telemetry-limit") ok = number(v, 1, 100000, o.telemetry_limit);
    else if (a == "--plugin") o.plugin = v;
    else if (a == "--source") o.source = v;
    else if (a == "--flood-qos") {
      const std::string q = v;
      if (q == "0") o.flood_qos = {0};
      else if (q == "1") o.flood_qos = {1};
      else if (q == "both") o.flood_qos = {1, 0};
      else ok = false;
    } else if (a == "--only") {
      const std::string only = v;
      if (only != "load" && only != "fairness" && only != "view") return false;
      o.load = only == "load";
      o.fairness = only == "fairness";
      o.view = only == "view";
    } else {
      return false;
    }
    if (!ok) return false;
  }
  return !o.plugin.empty() && !o.source.empty();
}

// Keeps the first allowed CPU for the brokers and gives this process the others.
void split_cpus(Setup& setup) {
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  if (sched_getaffinity(0, sizeof allowed, &allowed) != 0) return;
  if (!setup.options.pin || CPU_COUNT(&allowed) < 3) {
    std::fprintf(stderr, "hubsim_class_bench: broker not pinned (%d CPUs allowed%s)\n", CPU_COUNT(&allowed),
                 setup.options.pin ? ", fewer than 3" : ", --no-pin");
    return;
  }
  cpu_set_t rest = allowed;
  CPU_ZERO(&setup.broker_cpus);
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (CPU_ISSET(cpu, &allowed)) {
      CPU_SET(cpu, &setup.broker_cpus);
      CPU_CLR(cpu, &rest);
      std::fprintf(stderr, "hubsim_class_bench: the broker on CPU %d, this process on the %d others allowed\n", cpu,
                   CPU_COUNT(&rest));
      break;
    }
  }
  if (sched_setaffinity(0, sizeof rest, &rest) != 0) return;
  setup.pinned = true;
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  if (!parse(argc, argv, options)) {
    std::fprintf(stderr,
                 "usage: hubsim_class_bench [--devices 1-5000] [--seconds 1-3600] [--view-seconds 1-3600] [--honest 1-5000]\n"
                 "                          [--per-thread 1-1000]\n"
                 "                          [--rounds 1-100] [--flood-qos 0|1|both] [--flood-retry-ms 0-60000]\n"
                 "                          [--telemetry-limit 1-100000] [--only load|fairness|view] [--no-pin]\n"
                 "                          --plugin FILE --source DIR\n");
    return 2;
  }
  if (geteuid() == 0 && std::getenv("HUB_BENCH_NAMESPACE") == nullptr) {
    if (unshare(CLONE_NEWNET) != 0 || !bring_loopback_up()) {
      std::fprintf(stderr, "hubsim_class_bench: cannot make a network namespace of its own: %s\n", std::strerror(errno));
      return 1;
    }
    setenv("HUB_BENCH_NAMESPACE", "1", 1);
  }
  if (access(options.plugin.c_str(), R_OK) != 0) {
    std::fprintf(stderr, "hubsim_class_bench: %s not found (build the hubsim_auth target)\n", options.plugin.c_str());
    return 1;
  }
  // Each connection is a socket, in this process and in the broker.
  rlimit files{};
  if (getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
    files.rlim_cur = files.rlim_max;
    setrlimit(RLIMIT_NOFILE, &files);
  }
  signal(SIGINT, on_signal);
  signal(SIGTERM, on_signal);
  signal(SIGHUP, on_signal);
  signal(SIGPIPE, SIG_IGN);
  mosquitto_lib_init();

  Setup setup;
  setup.options = options;
  char folder[] = "/tmp/hubsim-class-bench-XXXXXX";
  if (mkdtemp(folder) == nullptr) {
    std::fprintf(stderr, "hubsim_class_bench: cannot make a state folder\n");
    return 1;
  }
  setup.state = folder;
  umask(077);
  split_cpus(setup);
  int status = 0;
  try {
    register_devices(setup);
    if (options.load) load(setup);
    if (options.fairness) fairness(setup);
    if (options.view) view(setup);
  } catch (const std::exception& error) {
    std::fprintf(stderr, "hubsim_class_bench: %s (state folder kept: %s)\n", error.what(), setup.state.c_str());
    status = 1;
  }
  stop_bare();
  if (hub_broker != 0) stop_hub(setup);
  if (status == 0) fs::remove_all(setup.state);
  mosquitto_lib_cleanup();
  return status;
}
