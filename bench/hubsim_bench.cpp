// What the local hub's plugin costs the broker, and what the device client costs against the hub.
// Every figure is a ratio against a reference measured in the same run; each side of it is the
// median over ROUNDS rounds.
//
// The hub (start.sh: the broker with hubsim_auth.so) against the bare broker: the same mosquitto
// binary with the hub's own configuration, its plugin lines taken out and a password file put in
// (so the same TLS listener on port 8883 with the hub's server.crt and server.key, the same limits,
// allow_anonymous false). Each round measures both, the order alternating from round to round so
// that neither always runs on a warmer machine:
//   telemetry  broker CPU (utime + stime from /proc/PID/stat, every thread of the broker, the
//              plugin's included) per QoS 1 message, --messages messages from one device, at most
//              --window unacknowledged;
//   method     round trips of a direct method: the owner's request on $hubsim/request, the call to
//              the device, its answer, the reply on $hubsim/reply; on the bare broker a request topic
//              and a reply topic between two plain clients. Median and 99th percentile;
//   c2d        a cloud-to-device message from the owner's request until the device has it; on the
//              bare broker one client publishing to the other. Median and 99th percentile.
// The table gives the medians, their ratio and the lowest and highest of the rounds' own ratios
// (how far one round can be trusted on a busy machine); each side's figures are also printed, on
// standard error, as it finishes. Broker CPU is counted in clock ticks (10 ms): N = 20000 gives
// about 80 ticks a round.
// The device client against the hub, as whole processes beside mosquitto_pub or a bare sleep loop:
//   burst (20000 messages queued at once), backlog (100000: longest DoWork, memory per message),
//   skypost (5 messages), idle (10 s of DoWork every millisecond), the service scripts
//   (invoke-method.sh, send-c2d.sh until the device has the message); a method's round trip
//   (invoke-method.sh) answered by the device client against the same answered by the bench's own
//   device at once, and the burst from a client subscribed to methods, twins and cloud-to-device
//   messages against the same burst without, and the same for 10 s of idling.
//
// usage: hubsim_bench [--rounds N] [--messages N] [--window N] [--round-trips N]
//                     [--only compare|client] [--build DIR] [--source DIR]
//   --rounds       rounds of each figure (default $ROUNDS, else 5)
//   --messages     telemetry messages per round and broker (default 20000)
//   --window       telemetry messages unacknowledged at a time, 1 to 20 (default 10)
//   --round-trips  method calls and cloud-to-device messages per round and broker (default 2000)
//   --only         only the hub against the bare broker, or only the device client's figures
//   --build        the build folder with the hub's plugin, hub_driver and skypost (default: this
//                  program's own build folder); --source the repository (default: the one it was built from)
// bench/hub_bench.sh builds what it needs and runs it. It listens on port 8883: run as root, it
// moves itself into a network namespace of its own (loopback only) unless HUB_BENCH_NAMESPACE is
// set, so that it never meets another hub on this machine. It starts and stops every broker itself,
// bounds every wait and ends by itself.
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <mosquitto.h>

#include "bench_support.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

namespace {

using namespace bench;
namespace fs = std::filesystem;

constexpr int port = 8883;
constexpr const char* api_version = "2021-04-12";
// The hub lets a device have this many cloud-to-device messages outstanding within their hour: the
// round trips of one round (its hub is started afresh, which forgets what was sent) stay below it.
constexpr int c2d_limit = 10000;
constexpr int warm_up = 50;

struct Options {
  int rounds = 5;
  int messages = 20000;
  int window = 10;
  int round_trips = 2000;
  bool compare = true;
  bool client = true;
  std::string build = HUBSIM_BENCH_BUILD_DIR;
  std::string source = HUBSIM_BENCH_SOURCE_DIR;
};

// ---------------------------------------------------------------------------------------------
// A device's password: a shared access signature for {host}/devices/{id}, signed with its key.

std::string url_encode(const std::string& text) {
  std::string out;
  for (const unsigned char c : text) {
    if (std::isalnum(c) != 0 || c == '-' || c == '.' || c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      char escaped[4];
      std::snprintf(escaped, sizeof escaped, "%%%02X", c);
      out += escaped;
    }
  }
  return out;
}

std::string connection_field(const std::string& connection_string, const std::string& name) {
  std::istringstream parts(connection_string);
  std::string part;
  while (std::getline(parts, part, ';')) {
    const std::size_t equals = part.find('=');
    if (equals != std::string::npos && part.substr(0, equals) == name) return part.substr(equals + 1);
  }
  fail("connection string without " + name);
}

std::string shared_access_signature(const std::string& connection_string, long long expiry) {
  const std::string host = connection_field(connection_string, "HostName");
  const std::string id = connection_field(connection_string, "DeviceId");
  const std::string key64 = connection_field(connection_string, "SharedAccessKey");
  std::vector<unsigned char> key(key64.size());
  int length = EVP_DecodeBlock(key.data(), reinterpret_cast<const unsigned char*>(key64.data()),
                               static_cast<int>(key64.size()));
  if (length < 0) fail("the device key is not Base64");
  // EVP_DecodeBlock counts the padding as zero bytes.
  for (std::size_t i = key64.size(); i > 0 && key64[i - 1] == '='; --i) --length;
  const std::string resource = url_encode(host + "/devices/" + id);
  const std::string to_sign = resource + "\n" + std::to_string(expiry);
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int mac_length = 0;
  if (HMAC(EVP_sha256(), key.data(), length, reinterpret_cast<const unsigned char*>(to_sign.data()), to_sign.size(),
           mac, &mac_length) == nullptr)
    fail("HMAC failed");
  std::string signature(4 * ((mac_length + 2) / 3) + 1, '\0');
  signature.resize(static_cast<std::size_t>(
      EVP_EncodeBlock(reinterpret_cast<unsigned char*>(signature.data()), mac, static_cast<int>(mac_length))));
  return "SharedAccessSignature sr=" + resource + "&sig=" + url_encode(signature) + "&se=" + std::to_string(expiry);
}

std::string device_user(const std::string& id) { return "localhost/" + id + "/?api-version=" + api_version; }

// ---------------------------------------------------------------------------------------------
// An MQTT 3.1.1 client over TLS. Driven either by the calling thread (loop_until), which then
// sees every answer the moment it arrives, or by libmosquitto's own thread (start_thread), for
// the side that only reacts.

class Client {
 public:
  std::function<void(const mosquitto_message&)> on_message;
  std::function<void(int)> on_publish;

  Client(const std::string& id, const std::string& user, const std::string& password, const std::string& ca_file)
      : id_(id) {
    handle_ = mosquitto_new(id.c_str(), true, this);
    if (handle_ == nullptr) fail("cannot make an MQTT client");
    mosquitto_int_option(handle_, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V311);
    // Small packets go out at once, as the broker's do (set_tcp_nodelay): otherwise a request
    // written while the previous acknowledgement is unanswered waits for the peer's delayed ACK
    // (40 ms), which would hide what the broker takes.
    mosquitto_int_option(handle_, MOSQ_OPT_TCP_NODELAY, 1);
    if (mosquitto_tls_set(handle_, ca_file.c_str(), nullptr, nullptr, nullptr, nullptr) != MOSQ_ERR_SUCCESS)
      fail("cannot use the CA file " + ca_file);
    mosquitto_username_pw_set(handle_, user.c_str(), password.c_str());
    mosquitto_connect_callback_set(handle_, [](mosquitto*, void* self, int code) {
      static_cast<Client*>(self)->connack_ = code;
    });
    mosquitto_disconnect_callback_set(handle_, [](mosquitto*, void* self, int) { static_cast<Client*>(self)->gone_ = true; });
    mosquitto_subscribe_callback_set(handle_, [](mosquitto*, void* self, int, int count, const int* granted) {
      auto& client = *static_cast<Client*>(self);
      for (int i = 0; i < count; ++i) client.refused_ = client.refused_ || granted[i] == 0x80;
      ++client.subacks_;
    });
    mosquitto_publish_callback_set(handle_, [](mosquitto*, void* self, int mid) {
      auto& client = *static_cast<Client*>(self);
      if (client.on_publish) client.on_publish(mid);
    });
    mosquitto_message_callback_set(handle_, [](mosquitto*, void* self, const mosquitto_message* message) {
      auto& client = *static_cast<Client*>(self);
      if (client.on_message) client.on_message(*message);
    });
  }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  ~Client() {
    // Also after a lost connection: it tells libmosquitto's thread to stop reconnecting and end.
    mosquitto_disconnect(handle_);
    if (threaded_) {
      mosquitto_loop_stop(handle_, false);
    } else {
      const Clock::time_point start = Clock::now();
      while (!gone_ && Clock::now() - start < std::chrono::seconds(2) &&
             mosquitto_loop(handle_, 50, 1) == MOSQ_ERR_SUCCESS) {
      }
    }
    mosquitto_destroy(handle_);
  }

  void connect() {
    if (mosquitto_connect(handle_, "localhost", port, 60) != MOSQ_ERR_SUCCESS)
      fail("client '" + id_ + "' cannot reach localhost:" + std::to_string(port));
    loop_until([&] { return connack_ >= 0; }, 10, "its CONNACK");
    if (connack_ != 0) fail("client '" + id_ + "' was refused: " + mosquitto_connack_string(connack_));
  }

  void subscribe(const std::string& filter, int qos) {
    const int before = subacks_;
    if (mosquitto_subscribe(handle_, nullptr, filter.c_str(), qos) != MOSQ_ERR_SUCCESS)
      fail("client '" + id_ + "' cannot subscribe");
    loop_until([&] { return subacks_ > before; }, 10, "its SUBACK");
    if (refused_) fail("client '" + id_ + "' was refused the subscription " + filter);
  }

  void start_thread() {
    if (mosquitto_loop_start(handle_) != MOSQ_ERR_SUCCESS) fail("cannot start the client's thread");
    threaded_ = true;
  }

  void publish(const std::string& topic, const std::string& payload, int qos) {
    if (mosquitto_publish(handle_, nullptr, topic.c_str(), static_cast<int>(payload.size()), payload.data(), qos,
                          false) != MOSQ_ERR_SUCCESS)
      fail("client '" + id_ + "' cannot publish");
  }

  // Works the connection on this thread until `done`, at most timeout_s seconds.
  void loop_until(const std::function<bool()>& done, int timeout_s, const char* what) {
    const Clock::time_point deadline = Clock::now() + std::chrono::seconds(timeout_s);
    while (!done()) {
      if (gone_) fail("client '" + id_ + "' lost its connection waiting for " + what);
      if (Clock::now() > deadline) fail("client '" + id_ + "' waited in vain for " + what);
      if (mosquitto_loop(handle_, 100, 1) != MOSQ_ERR_SUCCESS && !gone_)
        fail("client '" + id_ + "' lost its connection waiting for " + what);
    }
  }

 private:
  std::string id_;
  mosquitto* handle_ = nullptr;
  int connack_ = -1;
  int subacks_ = 0;
  bool refused_ = false;
  std::atomic<bool> gone_ = false;
  bool threaded_ = false;
};

// ---------------------------------------------------------------------------------------------
// The two sides of the round trips. The answering device runs on its own thread, as a device
// would in its own process; the caller works its connection on the measuring thread.

// What one side of the comparison calls things.
struct Topics {
  bool hub = true;
  std::string telemetry;        // where the device sends telemetry
  std::string method_call;      // the filter the device subscribes to for calls
  std::string method_request;   // where the caller publishes a call
  std::string method_reply;     // where the caller gets the answer ("" on the hub: sent to the owner alone)
  std::string c2d_filter;       // the device's subscription for cloud-to-device messages
  std::string c2d_request;      // where the caller publishes one
};

Topics hub_topics(const std::string& device) {
  return {true,
          "devices/" + device + "/messages/events/property_key=property_value",
          "$iothub/methods/POST/#",
          "$hubsim/request",
          "",
          "devices/" + device + "/messages/devicebound/#",
          "$hubsim/request"};
}

// The bare broker's topics look like the hub's, so that it parses and matches topics of the same
// length; the $ names are the plugin's own and stay out.
Topics bare_topics(const std::string& device) {
  return {false,
          "devices/" + device + "/messages/events/property_key=property_value",
          "bench/methods/POST/#",
          "bench/methods/POST/m",
          "bench/methods/reply",
          "devices/" + device + "/messages/devicebound/#",
          "devices/" + device + "/messages/devicebound/%24.to=%2Fdevices%2F" + device + "%2Fmessages%2FdeviceBound"};
}

class Device {
 public:
  Device(const std::string& id, const std::string& user, const std::string& password, const std::string& ca_file,
         const Topics& topics)
      : client_(id, user, password, ca_file), topics_(topics) {
    client_.on_message = [this](const mosquitto_message& m) { arrived(m); };
    client_.connect();
    client_.subscribe(topics_.method_call, 0);
    client_.subscribe(topics_.c2d_filter, 1);
    client_.start_thread();
  }

  int c2d_count() {
    std::lock_guard lock(mutex_);
    return c2d_count_;
  }

  // When the count-th cloud-to-device message arrived, waiting up to timeout_s for it.
  Clock::time_point wait_c2d(int count, int timeout_s) {
    std::unique_lock lock(mutex_);
    if (!changed_.wait_for(lock, std::chrono::seconds(timeout_s), [&] { return c2d_count_ >= count; }))
      fail("the device did not get cloud-to-device message " + std::to_string(count));
    return last_c2d_;
  }

 private:
  void arrived(const mosquitto_message& m) {
    const Clock::time_point now = Clock::now();
    const std::string topic = m.topic;
    if (topics_.hub && topic.rfind("$iothub/methods/POST/", 0) == 0) {
      const std::size_t rid = topic.find("?$rid=");
      if (rid != std::string::npos) client_.publish("$iothub/methods/res/200/" + topic.substr(rid), "{}", 0);
      return;
    }
    if (!topics_.hub && topic.rfind("bench/methods/POST/", 0) == 0) {
      // The hub's reply reaches the owner with QoS 1: so does this one (the device gets one
      // PUBACK more than on the hub).
      client_.publish(topics_.method_reply, R"({"status":200,"payload":{}})", 1);
      return;
    }
    std::lock_guard lock(mutex_);
    ++c2d_count_;
    last_c2d_ = now;
    changed_.notify_all();
  }

  Client client_;
  Topics topics_;
  std::mutex mutex_;
  std::condition_variable changed_;
  int c2d_count_ = 0;
  Clock::time_point last_c2d_;
};

class Caller {
 public:
  Caller(const std::string& id, const std::string& user, const std::string& password, const std::string& ca_file,
         const Topics& topics)
      : client_(id, user, password, ca_file), topics_(topics) {
    client_.on_message = [this](const mosquitto_message& m) {
      reply_.assign(static_cast<const char*>(m.payload), static_cast<std::size_t>(m.payloadlen));
      ++replies_;
    };
    client_.on_publish = [this](int) { ++acks_; };
    client_.connect();
    if (!topics_.method_reply.empty()) client_.subscribe(topics_.method_reply, 1);
  }

  // Microseconds from the call until its answer.
  double method(const std::string& device) {
    const std::string request = topics_.hub ? R"({"op":"method","deviceId":")" + device +
                                                  R"(","method":"m","payload":{},"timeout":5})"
                                            : R"({"op":"method","deviceId":")" + device + R"(","method":"m"})";
    const int before = replies_;
    const Clock::time_point start = Clock::now();
    client_.publish(topics_.method_request, request, 1);
    client_.loop_until([&] { return replies_ > before; }, 10, "the method's answer");
    const double took = us_since(start);
    if (reply_.find(R"("status":200)") == std::string::npos) fail("the method call failed: " + reply_);
    return took;
  }

  // Microseconds from the request until the device has the message.
  double c2d(const std::string& device_id, Device& device) {
    const std::string request =
        topics_.hub ? R"({"op":"c2d","deviceId":")" + device_id + R"(","body":"x","properties":[]})" : "x";
    const int replies = replies_, acks = acks_, arrived = device.c2d_count();
    const Clock::time_point start = Clock::now();
    client_.publish(topics_.c2d_request, request, 1);
    // The hub answers the owner too: the next request waits for that, as the service scripts do.
    client_.loop_until([&] { return topics_.hub ? replies_ > replies : acks_ > acks; }, 10, "the hub's answer");
    if (topics_.hub && reply_.find(R"("status":200)") == std::string::npos)
      fail("the cloud-to-device request failed: " + reply_);
    return us_since(start, device.wait_c2d(arrived + 1, 10));
  }

 private:
  Client client_;
  Topics topics_;
  int replies_ = 0;
  int acks_ = 0;
  std::string reply_;
};

// ---------------------------------------------------------------------------------------------
// Brokers.

struct Setup {
  Options options;
  std::string state;
  std::string plugin;
  std::string telemetry_connection;  // the devices' connection strings (they hold their keys)
  std::string device_connection;
  std::string bare_password;  // the bare broker's one password, in its password file
  std::string mosquitto;      // the broker binary the hub runs
  std::string script(const std::string& name) const { return options.source + "/hubsim/" + name; }
  std::string ca() const { return state + "/ca.crt"; }
  std::vector<std::string> env() const { return {"HUBSIM_PLUGIN=" + plugin}; }
};

pid_t start_hub(Setup& setup) {
  // Its devices send as fast as the hub acknowledges: far over the hub's default telemetry limit,
  // which would cut them off.
  const pid_t pid = bench::start_hub(setup.script("start.sh"),
                                     {"--c2d-limit", std::to_string(c2d_limit), "--telemetry-limit", "100000", setup.state},
                                     setup.state, setup.env());
  setup.mosquitto = bench::program_of(pid);
  return pid;
}

void stop_hub(const Setup& setup) { bench::stop_hub(setup.script("stop.sh"), setup.state, setup.env()); }

void write_bare_passwords(Setup& setup) {
  setup.bare_password = random_hex(24);
  write_password_file(setup.state + "/bare.passwd",
                      {{"bench-device", setup.bare_password}, {"bench-service", setup.bare_password}});
}

// The hub's configuration as start.sh wrote it last, less the plugin, with logins from a password file.
pid_t start_bare(const Setup& setup) {
  write_bare_config(setup.state, setup.state + "/bare.passwd", setup.state + "/bare.conf");
  return bench::start_bare(setup.mosquitto, setup.state + "/bare.conf", setup.state + "/bare.log");
}

// ---------------------------------------------------------------------------------------------
// One side of the comparison, one round.

struct Side {
  double cpu_us_per_message = 0;
  double telemetry_wall_ms = 0;
  double method_median_us = 0, method_p99_us = 0;
  double c2d_median_us = 0, c2d_p99_us = 0;
};

// Sends count QoS 1 messages, at most window unacknowledged; each acknowledgement sends the next.
void send_telemetry(Client& device, const std::string& topic, int count, int window) {
  const std::string body = "Hello from Windows Device";
  int sent = 0, acked = 0;
  device.on_publish = [&](int) {
    ++acked;
    if (sent < count) {
      device.publish(topic, body, 1);
      ++sent;
    }
  };
  while (sent < std::min(window, count)) {
    device.publish(topic, body, 1);
    ++sent;
  }
  device.loop_until([&] { return acked == count; }, 300, "the acknowledgement of its telemetry");
  device.on_publish = nullptr;
}

Side measure(const Setup& setup, pid_t broker, bool hub) {
  const Options& o = setup.options;
  Side side;
  const long long expiry = std::time(nullptr) + 3600;
  const auto login = [&](const std::string& id, const std::string& connection) {
    return hub ? std::pair{device_user(id), shared_access_signature(connection, expiry)}
               : std::pair{std::string("bench-device"), setup.bare_password};
  };
  {
    const auto [user, password] = login("bench-telemetry", setup.telemetry_connection);
    Client device("bench-telemetry", user, password, setup.ca());
    device.connect();
    const std::string topic = (hub ? hub_topics("bench-telemetry") : bare_topics("bench-telemetry")).telemetry;
    send_telemetry(device, topic, warm_up * 10, o.window);
    const double before = broker_cpu_us(broker);
    const Clock::time_point start = Clock::now();
    send_telemetry(device, topic, o.messages, o.window);
    side.telemetry_wall_ms = us_since(start) / 1000;
    side.cpu_us_per_message = (broker_cpu_us(broker) - before) / o.messages;
  }
  const Topics topics = hub ? hub_topics("bench-device") : bare_topics("bench-device");
  const auto [user, password] = login("bench-device", setup.device_connection);
  Device device("bench-device", user, password, setup.ca(), topics);
  const std::string owner_password = hub ? first_line(setup.state + "/owner.password") : setup.bare_password;
  Caller caller("bench-service-" + std::to_string(getpid()), hub ? "hubsim-owner" : "bench-service", owner_password,
                setup.ca(), topics);
  std::vector<double> methods, c2d;
  for (int i = 0; i < warm_up + o.round_trips; ++i) {
    const double took = caller.method("bench-device");
    if (i >= warm_up) methods.push_back(took);
  }
  for (int i = 0; i < warm_up + o.round_trips; ++i) {
    const double took = caller.c2d("bench-device", device);
    if (i >= warm_up) c2d.push_back(took);
  }
  side.method_median_us = median(methods);
  side.method_p99_us = percentile(methods, 0.99);
  side.c2d_median_us = median(c2d);
  side.c2d_p99_us = percentile(c2d, 0.99);
  return side;
}

std::string add_device(const Setup& setup, const std::string& id) {
  // The connection string (with the key) comes through a pipe, never a file or a command line.
  Finished added = run_ok({{setup.script("add-device.sh"), setup.state, id}, setup.env(), "", ""}, 60, true);
  std::string line = added.output.substr(0, added.output.find('\n'));
  if (line.rfind("HostName=", 0) != 0) fail("add-device.sh printed no connection string");
  return line;
}

void compare(Setup& setup) {
  const Options& o = setup.options;
  setup.telemetry_connection = add_device(setup, "bench-telemetry");
  setup.device_connection = add_device(setup, "bench-device");
  write_bare_passwords(setup);
  std::vector<Side> hub, bare;
  for (int round = 0; round < o.rounds; ++round) {
    // The hub first in odd rounds: its start writes the configuration the bare broker copies.
    for (const bool on_hub : round % 2 == 0 ? std::vector{true, false} : std::vector{false, true}) {
      std::fprintf(stderr, "hubsim_bench: round %d of %d, %s\n", round + 1, o.rounds, on_hub ? "hub" : "bare broker");
      if (on_hub) {
        const pid_t pid = start_hub(setup);
        Side side = measure(setup, pid, true);
        stop_hub(setup);
        hub.push_back(side);
      } else {
        const pid_t pid = start_bare(setup);
        Side side = measure(setup, pid, false);
        stop_bare();
        bare.push_back(side);
      }
      const Side& side = on_hub ? hub.back() : bare.back();
      std::fprintf(stderr, "hubsim_bench:   %.2f us broker CPU a message; method %.0f us (99 %%: %.0f), c2d %.0f us (99 %%: %.0f)\n",
                   side.cpu_us_per_message, side.method_median_us, side.method_p99_us, side.c2d_median_us, side.c2d_p99_us);
    }
  }
  const auto med = [](const std::vector<Side>& sides, double Side::*field) {
    std::vector<double> values;
    for (const Side& s : sides) values.push_back(s.*field);
    return median(values);
  };
  std::printf("\nThe hub (mosquitto + hubsim_auth.so) against the bare broker (the same mosquitto, listener,\n"
              "certificate and configuration, a password file, no plugin); medians of %d round%s:\n\n",
              o.rounds, o.rounds == 1 ? "" : "s");
  std::printf("  %-52s %9s %9s %7s  %s\n", "figure", "hub", "bare", "ratio", "ratio in each round, lowest-highest");
  // The ratio is of the medians; the spread of the rounds' own ratios (hub and bare broker of one
  // round side by side) says how far one round's figure can be trusted on this machine.
  const auto row = [&](const std::string& name, double Side::*field, const char* format) {
    const double h = med(hub, field), b = med(bare, field);
    std::vector<double> ratios;
    for (std::size_t i = 0; i < hub.size() && i < bare.size(); ++i) ratios.push_back(hub[i].*field / (bare[i].*field));
    std::sort(ratios.begin(), ratios.end());
    char hs[32], bs[32];
    std::snprintf(hs, sizeof hs, format, h);
    std::snprintf(bs, sizeof bs, format, b);
    std::printf("  %-52s %9s %9s %7.2f  %.2f-%.2f\n", name.c_str(), hs, bs, h / b, ratios.front(), ratios.back());
  };
  row("broker CPU per telemetry message, us (" + std::to_string(o.messages) + " QoS 1)", &Side::cpu_us_per_message,
      "%.2f");
  row("  wall time of those messages, ms", &Side::telemetry_wall_ms, "%.0f");
  row("direct method round trip, median, us (" + std::to_string(o.round_trips) + ")", &Side::method_median_us,
      "%.0f");
  row("direct method round trip, 99th percentile, us", &Side::method_p99_us, "%.0f");
  row("cloud-to-device round trip, median, us (" + std::to_string(o.round_trips) + ")", &Side::c2d_median_us,
      "%.0f");
  row("cloud-to-device round trip, 99th percentile, us", &Side::c2d_p99_us, "%.0f");
  std::printf("  (broker CPU is counted in clock ticks of %.0f ms: %.0f ticks a round on the bare broker)\n",
              1000.0 / static_cast<double>(sysconf(_SC_CLK_TCK)),
              med(bare, &Side::cpu_us_per_message) * o.messages * static_cast<double>(sysconf(_SC_CLK_TCK)) / 1e6);
  // Shown before the client's figures start (and kept if they fail).
  std::fflush(stdout);
}

// ---------------------------------------------------------------------------------------------
// The device client's figures against the hub.

long long summary_field(const std::string& output, const std::string& name) {
  const std::size_t at = output.find(" " + name + "=");
  if (at == std::string::npos) return -1;
  return std::atoll(output.c_str() + at + name.size() + 2);
}

// The processor time of a bare 1 ms sleep loop for 10 s, in its own process as the client runs in its own.
double sleep_loop_cpu_ms() {
  const pid_t pid = fork();
  if (pid < 0) fail("cannot fork");
  if (pid == 0) {
    timespec pause{0, 1000000}, start{}, now{};
    clock_gettime(CLOCK_MONOTONIC, &start);
    do {
      nanosleep(&pause, nullptr);
      clock_gettime(CLOCK_MONOTONIC, &now);
    } while (now.tv_sec - start.tv_sec < 10);
    _exit(0);
  }
  int status = 0;
  rusage usage{};
  wait_child(pid, status, 30, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1000 +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1000;
}

void client_figures(Setup& setup) {
  const Options& o = setup.options;
  const std::string driver = o.build + "/tests/hub_driver";
  const std::string skypost = o.build + "/bin/skypost";
  for (const std::string& program : {driver, skypost})
    if (access(program.c_str(), X_OK) != 0) fail(program + " not found (build it first)");
  start_hub(setup);
  const std::string bench1 = add_device(setup, "bench1");
  const std::string bench2 = add_device(setup, "bench2");
  const long long expiry = std::time(nullptr) + 3600;
  // The client programs take the connection string from their environment, and trust the hub's CA.
  const std::vector<std::string> client_env{"IOTHUB_DEVICE_CONNECTION_STRING=" + bench1, "SSL_CERT_FILE=" + setup.ca(),
                                            "HUBSIM_PLUGIN=" + setup.plugin};

  // mosquitto_pub: one process, one TLS connection, QoS 1, each message sent once its predecessor
  // is acknowledged. It takes the password from its options file (mode 0600), not the command line.
  const std::string pub_config = setup.state + "/pub";
  fs::create_directory(pub_config);
  write_private(pub_config + "/mosquitto_pub", "-P " + shared_access_signature(bench1, expiry) + "\n");
  const std::string mosquitto_pub = find_program("mosquitto_pub");
  // What the commands print on standard error stays in the state folder (kept when a command fails).
  const std::string errors = setup.state + "/commands.err";
  const auto pub = [&](int count) {
    return run_ok({{mosquitto_pub, "-h", "localhost", "-p", std::to_string(port), "--cafile", setup.ca(),
                    "-V", "mqttv311", "-q", "1", "-i", "bench1", "-u", device_user("bench1"), "-t",
                    "devices/bench1/messages/events/property_key=property_value", "-m", "Hello from Windows Device",
                    "--repeat", std::to_string(count)},
                   {"XDG_CONFIG_HOME=" + pub_config}, "/dev/null", errors})
               .wall_us /
           1000;
  };
  const auto drive = [&](std::vector<std::string> args, int timeout_s) {
    args.insert(args.begin(), driver);
    return run_ok({args, client_env, "", errors}, timeout_s, true);
  };
  const auto rounds_of = [&](const std::function<double()>& one) {
    std::vector<double> values;
    for (int i = 0; i < o.rounds; ++i) values.push_back(one());
    return median(values);
  };

  std::fprintf(stderr, "hubsim_bench: device client: burst\n");
  const double burst_ms = rounds_of([&] { return drive({"--count", "20000", "--seconds", "120", "--quiet"}, 180).wall_us / 1000; });
  // The same burst from a client subscribed to method calls, twin answers and patches and
  // cloud-to-device messages, which asks for its twin as it connects.
  const double subscribed_burst_ms = rounds_of([&] {
    return drive({"--count", "20000", "--seconds", "120", "--quiet", "--methods", "--twin", "--c2d"}, 180).wall_us / 1000;
  });
  const double pub_burst_ms = rounds_of([&] { return pub(20000); });

  std::fprintf(stderr, "hubsim_bench: device client: backlog\n");
  const std::string backlog = drive({"--count", "100000", "--seconds", "300", "--quiet"}, 360).output;

  std::fprintf(stderr, "hubsim_bench: device client: skypost\n");
  const double skypost_ms = rounds_of([&] { return run_ok({{skypost}, client_env, "/dev/null", errors}, 120).wall_us / 1000; });
  const double pub5_ms = rounds_of([&] { return pub(5); });
  const long long longest_send_us = summary_field(drive({"--count", "5"}, 120).output, "longest_dowork_us");

  std::fprintf(stderr, "hubsim_bench: device client: idle\n");
  const std::string idle = drive({"--count", "1", "--idle-ms", "10000"}, 120).output;
  // The same with every subscription, whose client polls its socket between its idle looks.
  const std::string subscribed_idle =
      drive({"--count", "1", "--idle-ms", "10000", "--methods", "--twin", "--c2d"}, 120).output;
  const double baseline_cpu_ms = sleep_loop_cpu_ms();

  // The service side, each a whole script run against a device of this program's own that answers
  // each call at once and notes when each message arrives. It is gone before its hub is.
  std::fprintf(stderr, "hubsim_bench: device client: service side\n");
  double method_ms = 0, c2d_ms = 0, client_method_ms = 0;
  {
    Device device("bench2", device_user("bench2"), shared_access_signature(bench2, expiry), setup.ca(),
                  hub_topics("bench2"));
    const std::string invoke = setup.script("invoke-method.sh"), send_c2d = setup.script("send-c2d.sh");
    run_ok({{invoke, setup.state, "bench2", "warmup", "{}"}, setup.env(), "/dev/null", errors}, 60);
    method_ms = rounds_of(
        [&] { return run_ok({{invoke, setup.state, "bench2", "ping", R"({"n": 1})", "5"}, setup.env(), "/dev/null", errors}, 60).wall_us / 1000; });
    // The same calls answered by the device client (hub_driver --methods, device bench1), once it
    // has subscribed: until then the hub answers 404 and the script fails.
    const pid_t answering = spawn({{driver, "--count", "0", "--linger-ms", "600000", "--seconds", "300", "--methods"},
                                   client_env, "/dev/null", errors});
    const Clock::time_point subscribing = Clock::now();
    while (run({{invoke, setup.state, "bench1", "warmup", "{}", "5"}, setup.env(), "/dev/null", errors}, 60).status != 0) {
      if (us_since(subscribing) > 30e6) fail("the device client never answered a method call");
    }
    client_method_ms = rounds_of(
        [&] { return run_ok({{invoke, setup.state, "bench1", "ping", R"({"n": 1})", "5"}, setup.env(), "/dev/null", errors}, 60).wall_us / 1000; });
    kill(answering, SIGTERM);
    int answering_status = 0;
    if (!wait_child(answering, answering_status, 30) || answering_status != 0) fail("hub_driver --methods did not end cleanly");
    int sent = 0;
    c2d_ms = rounds_of([&] {
      ++sent;
      const Clock::time_point start = Clock::now();
      run_ok({{send_c2d, setup.state, "bench2", "message " + std::to_string(sent)}, setup.env(), "/dev/null", errors}, 60);
      return us_since(start, device.wait_c2d(sent, 10)) / 1000;
    });
  }
  const double pub1_ms = rounds_of([&] { return pub(1); });
  stop_hub(setup);

  const double bok = static_cast<double>(summary_field(backlog, "ok"));
  const double rss_before = static_cast<double>(summary_field(backlog, "max_rss_before_queue_kb"));
  const double rss_after = static_cast<double>(summary_field(backlog, "max_rss_after_queue_kb"));
  const double idle_cpu_ms = static_cast<double>(summary_field(idle, "idle_cpu_ms"));
  const double subscribed_idle_cpu_ms = static_cast<double>(summary_field(subscribed_idle, "idle_cpu_ms"));
  const auto ms = [](long long us) { return static_cast<double>(us) / 1000; };

  std::printf("\nThe device client against the hub, whole processes; medians of %d round%s:\n\n", o.rounds,
              o.rounds == 1 ? "" : "s");
  std::printf("  %-44s %-30s %9s %9s %7s\n", "figure", "against", "client", "reference", "ratio");
  const auto row = [](const char* name, const char* against, double client, double reference, const char* target) {
    std::printf("  %-44s %-30s %9.1f %9.1f %7.2f  %s\n", name, against, client, reference, client / reference, target);
  };
  row("burst of 20000, hub_driver, ms", "mosquitto_pub --repeat 20000", burst_ms, pub_burst_ms, "(target <= 0.5)");
  row("5 messages, skypost, ms", "mosquitto_pub --repeat 5", skypost_ms, pub5_ms, "(target <= 1.2)");
  row("idle 10 s, DoWork every 1 ms, CPU ms", "the same 1 ms sleep loop", idle_cpu_ms, baseline_cpu_ms,
      "(target < 200 ms = 2 % of a core)");
  row("invoke-method.sh answered at once, ms", "mosquitto_pub of 1 message", method_ms, pub1_ms, "(target < 200 ms)");
  row("send-c2d.sh until the device has it, ms", "mosquitto_pub of 1 message", c2d_ms, pub1_ms, "(target < 200 ms)");
  row("invoke-method.sh answered by the client, ms", "the same, the bench's own device", client_method_ms, method_ms,
      "(target <= 1.2)");
  row("burst of 20000, subscribed to everything, ms", "the same burst, not subscribed", subscribed_burst_ms, burst_ms,
      "(target <= 1.1)");
  row("idle 10 s, subscribed to everything, CPU ms", "the same, not subscribed", subscribed_idle_cpu_ms, idle_cpu_ms,
      "(target <= 1.5)");
  std::printf("  backlog of 100000 (%.0f confirmed OK): longest DoWork %.2f ms wall, %.2f ms processor (target <= 5 ms);"
              " connected throughout: %.2f ms wall, %.2f ms processor\n",
              bok, ms(summary_field(backlog, "longest_dowork_us")), ms(summary_field(backlog, "longest_dowork_cpu_us")),
              ms(summary_field(backlog, "longest_connected_dowork_us")),
              ms(summary_field(backlog, "longest_connected_dowork_cpu_us")));
  std::printf("  memory: %.0f bytes per queued message (peak resident %lld KB, %.0f KB before queueing)\n",
              (rss_after - rss_before) * 1024 / 100000, summary_field(backlog, "max_rss_kb"), rss_before);
  std::printf("  longest DoWork: %.2f ms while connecting and sending 5 messages, %.3f ms while idle\n",
              ms(longest_send_us), ms(summary_field(idle, "longest_dowork_us")));
  std::fflush(stdout);
}

// ---------------------------------------------------------------------------------------------

// Brokers this program started do not outlive it when it is interrupted.
void on_signal(int signal_number) {
  kill_brokers();
  _exit(128 + signal_number);
}

bool parse(int argc, char** argv, Options& o) {
  if (const char* rounds = std::getenv("ROUNDS")) o.rounds = std::atoi(rounds);
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    const bool has_value = i + 1 < argc;
    if (a == "--rounds" && has_value) o.rounds = std::atoi(argv[++i]);
    else if (a == "--messages" && has_value) o.messages = std::atoi(argv[++i]);
    else if (a == "--window" && has_value) o.window = std::atoi(argv[++i]);
    else if (a == "--round-trips" && has_value) o.round_trips = std::atoi(argv[++i]);
    else if (a == "--build" && has_value) o.build = argv[++i];
    else if (a == "--source" && has_value) o.source = argv[++i];
    else if (a == "--only" && has_value) {
      const std::string only = argv[++i];
      if (only != "compare" && only != "client") return false;
      o.compare = only == "compare";
      o.client = only == "client";
    } else {
      return false;
    }
  }
  // Bounded load: libmosquitto keeps at most 20 QoS 1 messages in flight, and one device's
  // cloud-to-device messages of a round stay under the hub's limit.
  return o.rounds >= 1 && o.rounds <= 100 && o.messages >= 100 && o.messages <= 1000000 && o.window >= 1 &&
         o.window <= 20 && o.round_trips >= 10 && o.round_trips + warm_up < c2d_limit;
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  if (!parse(argc, argv, options)) {
    std::fprintf(stderr,
                 "usage: hubsim_bench [--rounds 1-100] [--messages 100-1000000] [--window 1-20] [--round-trips 10-%d]\n"
                 "                    [--only compare|client] [--build DIR] [--source DIR]\n",
                 c2d_limit - warm_up - 1);
    return 2;
  }
  if (geteuid() == 0 && std::getenv("HUB_BENCH_NAMESPACE") == nullptr) {
    if (unshare(CLONE_NEWNET) != 0 || !bring_loopback_up()) {
      std::fprintf(stderr, "hubsim_bench: cannot make a network namespace of its own: %s\n", std::strerror(errno));
      return 1;
    }
    setenv("HUB_BENCH_NAMESPACE", "1", 1);
  }
  signal(SIGINT, on_signal);
  signal(SIGTERM, on_signal);
  signal(SIGHUP, on_signal);
  signal(SIGPIPE, SIG_IGN);
  mosquitto_lib_init();

  Setup setup;
  setup.options = options;
  setup.plugin = options.build + "/hubsim/hubsim_auth.so";
  if (access(setup.plugin.c_str(), R_OK) != 0) {
    std::fprintf(stderr, "hubsim_bench: %s not found (build the hubsim_auth target)\n", setup.plugin.c_str());
    return 1;
  }
  char folder[] = "/tmp/hubsim-bench-XXXXXX";
  if (mkdtemp(folder) == nullptr) {
    std::fprintf(stderr, "hubsim_bench: cannot make a state folder\n");
    return 1;
  }
  setup.state = folder;
  umask(077);
  int status = 0;
  try {
    if (options.compare) compare(setup);
    if (options.client) client_figures(setup);
  } catch (const std::exception& error) {
    std::fprintf(stderr, "hubsim_bench: %s (state folder kept: %s)\n", error.what(), setup.state.c_str());
    status = 1;
  }
  stop_bare();
  if (hub_broker != 0) stop_hub(setup);
  if (status == 0) fs::remove_all(setup.state);
  mosquitto_lib_cleanup();
  return status;
}
