// The local hub's monitor: subscribes to every device's telemetry as the monitor identity and
// prints one line per message, as text or as JSON. Started by watch.sh, which documents it.
//
// usage: hubsim-monitor STATE_DIR USER PORT text|json
// The password is read from STATE_DIR/monitor.password, never from the command line. Once
// subscribed, the monitor creates STATE_DIR/watch.ready.
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <unistd.h>

#include <mosquitto.h>

#include "password_file.h"
#include "telemetry_line.h"
#include "wall_time.h"

namespace {

const char* const telemetry_filter = "devices/+/messages/events/#";

struct Monitor {
  std::string state;
  bool json = false;
};

std::string utc_now() {
  return hubsim::utc_text(std::chrono::floor<std::chrono::milliseconds>(std::chrono::system_clock::now()));
}

void on_connect(mosquitto* client, void*, int code) {
  if (code != 0) {
    std::fprintf(stderr, "hubsim-monitor: the hub refused the monitor: %s\n", mosquitto_connack_string(code));
    mosquitto_disconnect(client);
    return;
  }
  mosquitto_subscribe(client, nullptr, telemetry_filter, 1);
}

void on_subscribe(mosquitto*, void* data, int, int, const int*) {
  std::ofstream(static_cast<Monitor*>(data)->state + "/watch.ready");
}

void on_message(mosquitto*, void* data, const mosquitto_message* message) {
  const auto& monitor = *static_cast<Monitor*>(data);
  const std::string received = utc_now();
  std::string body;
  if (message->payloadlen > 0)
    body.assign(static_cast<const char*>(message->payload), static_cast<std::size_t>(message->payloadlen));
  const hubsim::Telemetry telemetry = hubsim::parse_telemetry(message->topic, std::move(body));
  const std::string line = monitor.json ? hubsim::json_line(telemetry, received) : hubsim::text_line(telemetry);
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5 || (std::string(argv[4]) != "text" && std::string(argv[4]) != "json")) {
    std::fprintf(stderr, "usage: hubsim-monitor STATE_DIR USER PORT text|json\n");
    return 2;
  }
  Monitor monitor{argv[1], std::string(argv[4]) == "json"};
  const std::string user = argv[2];
  const int port = std::stoi(argv[3]);
  const std::string password = hubsim::read_password_file(monitor.state + "/monitor.password");
  if (password.empty()) {
    std::fprintf(stderr, "hubsim-monitor: no hub has been started in '%s'\n", monitor.state.c_str());
    return 1;
  }

  mosquitto_lib_init();
  const std::string client_id = user + "-" + std::to_string(getpid());
  mosquitto* client = mosquitto_new(client_id.c_str(), true, &monitor);
  if (client == nullptr) return 1;
  mosquitto_int_option(client, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V311);
  mosquitto_tls_set(client, (monitor.state + "/ca.crt").c_str(), nullptr, nullptr, nullptr, nullptr);
  mosquitto_username_pw_set(client, user.c_str(), password.c_str());
  mosquitto_connect_callback_set(client, on_connect);
  mosquitto_subscribe_callback_set(client, on_subscribe);
  mosquitto_message_callback_set(client, on_message);
  int result = mosquitto_connect(client, "localhost", port, 60);
  if (result != MOSQ_ERR_SUCCESS) {
    std::fprintf(stderr, "hubsim-monitor: cannot connect to localhost:%d: %s\n", port, mosquitto_strerror(result));
  } else {
    // Runs until the process is ended (watch.sh and stop.sh send SIGTERM).
    result = mosquitto_loop_forever(client, -1, 1);
  }
  mosquitto_destroy(client);
  mosquitto_lib_cleanup();
  return result == MOSQ_ERR_SUCCESS ? 0 : 1;
}
