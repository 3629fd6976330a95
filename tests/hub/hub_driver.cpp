// Test driver of the device client: sends N messages and prints every callback as one line,
//   status <AUTHENTICATED|UNAUTHENTICATED> <reason> <ms>
//   confirm <message number> <result> <ms>
// then a summary line "summary key=value ...". Times are milliseconds since the client was created.
// The connection string comes from IOTHUB_DEVICE_CONNECTION_STRING.
//
// Options:
//   --count N            messages to send (default 5)
//   --spread-ms MS       queue message i at i*MS instead of all at once
//   --seconds S          give up after S seconds and destroy the client (default 30)
//   --linger-ms MS       keep working this long after the last confirmation (default 0)
//   --idle-ms MS         after the last confirmation, idle this long and report processor time
//   --destroy-at-ms MS   destroy the client at this time whatever is pending
//   --lifetime S         OPTION_SAS_TOKEN_LIFETIME
//   --trace              OPTION_LOG_TRACE
//   --property K=V       an extra application property on every message
//   --body-bytes N       bodies of N bytes ('x') instead of "message <n>"
//   --destroy-in-status  call Destroy from the first status callback
//   --destroy-in-confirm N  call Destroy from the confirmation of message N
//   --quiet              print no confirm lines (benchmarks: the driver's own output is not timed)
//   --methods            answer direct methods: "fail" with 400, "big" with --answer-bytes bytes, any
//                        other with 200 and {"method": NAME, "payload": PAYLOAD}; prints
//                        "method <name> <payload>". "callback" also sends, from inside the method
//                        callback, the reported state {"fromMethod": 1} and a message (number 1000)
//   --answer-bytes N     the size of the "big" method's answer (a JSON string)
//   --twin               twin callback: prints "twin <COMPLETE|PARTIAL> <payload>"
//   --report-patches     with --twin: after each desired patch, reports {"patchesSeen": N}
//   --report JSON        sends this reported state at the start; prints "reported <status>"
//   --get-twin           asks for the twin once at the start; prints "gettwin <payload|null>"
//   --c2d                message callback: prints "c2d <body> | <name=value&...> | mid=<id> cid=<id>
//                        ct=<type> ce=<encoding>"
//   --destroy-in-device-callback  call Destroy from the first method, twin or message callback
//   --hold-from N        queue message N and those after it only once SIGUSR1 has come (then
//                        each at once, or --spread-ms after the one before), so that a test can
//                        choose the moment, such as when the hub has been paused
// SIGTERM ends the run as when --seconds has passed: the client is destroyed (every message still
// unconfirmed gets BECAUSE_DESTROY), the summary is printed, the status is 0. A test ends a run
// there once it has seen what it waits for, instead of running it to a fixed end.
// The summary gives the longest DoWork in wall time and in processor time of the thread (which
// a busy machine's scheduler does not stretch), overall and while connected (no handshake), and the peak resident
// memory before and after queueing (max_rss_*_kb).
#include "azure_c_shared_utility/threadapi.h"
#include "iothub.h"
#include "iothub_client_options.h"
#include "iothub_device_client_ll.h"
#include "iothub_message.h"
#include "iothubtransportmqtt.h"

#include <signal.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
Clock::time_point started;
int confirmed = 0;
int confirmed_ok = 0;
long long last_confirm_ms = -1;
IOTHUB_DEVICE_CLIENT_LL_HANDLE client = nullptr;
bool destroy_in_status = false;
int destroy_in_confirm = 0;
bool destroyed_in_callback = false;
bool connected = false;
bool quiet = false;
bool destroy_in_device_callback = false;
bool report_patches = false;
int patches_seen = 0;
std::size_t answer_bytes = 0;
volatile sig_atomic_t end_asked = 0;
volatile sig_atomic_t held_released = 0;

void on_end_signal(int) { end_asked = 1; }
void on_release_signal(int) { held_released = 1; }

void destroy_from_callback(const char* where) {
  if (destroyed_in_callback) return;
  destroyed_in_callback = true;
  IoTHubDeviceClient_LL_Destroy(client);
  std::printf("destroyed in %s callback\n", where);
  std::fflush(stdout);
}

long long thread_cpu_us() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return t.tv_sec * 1000000LL + t.tv_nsec / 1000;
}

long long max_rss_kb() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

long long elapsed_ms() { return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started).count(); }

long long cpu_ms() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return (usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1000LL +
         (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1000;
}

const char* result_name(IOTHUB_CLIENT_CONFIRMATION_RESULT result) {
  switch (result) {
    case IOTHUB_CLIENT_CONFIRMATION_OK: return "OK";
    case IOTHUB_CLIENT_CONFIRMATION_BECAUSE_DESTROY: return "BECAUSE_DESTROY";
    case IOTHUB_CLIENT_CONFIRMATION_MESSAGE_TIMEOUT: return "MESSAGE_TIMEOUT";
    case IOTHUB_CLIENT_CONFIRMATION_ERROR: return "ERROR";
  }
  return "UNKNOWN";
}

const char* reason_name(IOTHUB_CLIENT_CONNECTION_STATUS_REASON reason) {
  switch (reason) {
    case IOTHUB_CLIENT_CONNECTION_EXPIRED_SAS_TOKEN: return "EXPIRED_SAS_TOKEN";
    case IOTHUB_CLIENT_CONNECTION_DEVICE_DISABLED: return "DEVICE_DISABLED";
    case IOTHUB_CLIENT_CONNECTION_BAD_CREDENTIAL: return "BAD_CREDENTIAL";
    case IOTHUB_CLIENT_CONNECTION_RETRY_EXPIRED: return "RETRY_EXPIRED";
    case IOTHUB_CLIENT_CONNECTION_NO_NETWORK: return "NO_NETWORK";
    case IOTHUB_CLIENT_CONNECTION_COMMUNICATION_ERROR: return "COMMUNICATION_ERROR";
    case IOTHUB_CLIENT_CONNECTION_OK: return "OK";
    case IOTHUB_CLIENT_CONNECTION_NO_PING_RESPONSE: return "NO_PING_RESPONSE";
  }
  return "UNKNOWN";
}

void on_status(IOTHUB_CLIENT_CONNECTION_STATUS status, IOTHUB_CLIENT_CONNECTION_STATUS_REASON reason, void*) {
  std::printf("status %s %s %lld\n",
              status == IOTHUB_CLIENT_CONNECTION_AUTHENTICATED ? "AUTHENTICATED" : "UNAUTHENTICATED",
              reason_name(reason), elapsed_ms());
  std::fflush(stdout);
  connected = status == IOTHUB_CLIENT_CONNECTION_AUTHENTICATED;
  if (destroy_in_status) destroy_from_callback("status");
}

void on_confirm(IOTHUB_CLIENT_CONFIRMATION_RESULT result, void* context) {
  ++confirmed;
  if (result == IOTHUB_CLIENT_CONFIRMATION_OK) ++confirmed_ok;
  last_confirm_ms = elapsed_ms();
  if (!quiet)
    std::printf("confirm %d %s %lld\n", static_cast<int>(reinterpret_cast<std::intptr_t>(context)), result_name(result),
                last_confirm_ms);
  if (!quiet) std::fflush(stdout);
  if (destroy_in_confirm == static_cast<int>(reinterpret_cast<std::intptr_t>(context)))
    destroy_from_callback("confirmation");
}

void on_reported(int status, void*) {
  std::printf("reported %d %lld\n", status, elapsed_ms());
  std::fflush(stdout);
}

void report(const std::string& json) {
  if (IoTHubDeviceClient_LL_SendReportedState(client, reinterpret_cast<const unsigned char*>(json.data()), json.size(),
                                              on_reported, nullptr) != IOTHUB_CLIENT_OK) {
    std::printf("report refused\n");
  }
}

std::string text_of(const unsigned char* bytes, std::size_t size) {
  return bytes == nullptr ? "null" : std::string(reinterpret_cast<const char*>(bytes), size);
}

void device_callback_ends(const char* where) {
  std::fflush(stdout);
  if (destroy_in_device_callback) destroy_from_callback(where);
}

int on_method(const char* name, const unsigned char* payload, std::size_t size, unsigned char** response,
              std::size_t* response_size, void*) {
  const std::string method = name, text = text_of(payload, size);
  std::printf("method %s %s %lld\n", name, text.c_str(), elapsed_ms());
  int status = 200;
  std::string answer = "{\"method\":\"" + method + "\",\"payload\":" + text + "}";
  if (method == "fail") {
    status = 400;
    answer = "{\"error\":\"asked to fail\"}";
  } else if (method == "callback") {
    report("{\"fromMethod\":1}");
    IOTHUB_MESSAGE_HANDLE m = IoTHubMessage_CreateFromString("from a method");
    if (IoTHubDeviceClient_LL_SendEventAsync(client, m, on_confirm, reinterpret_cast<void*>(std::intptr_t{1000})) !=
        IOTHUB_CLIENT_OK) {
      std::printf("send refused 1000\n");
    }
    IoTHubMessage_Destroy(m);
  } else if (method == "big") {
    answer.assign(std::max<std::size_t>(answer_bytes, 2), 'x');  // a JSON string of that many bytes
    answer.front() = answer.back() = '"';
  }
  *response = static_cast<unsigned char*>(std::malloc(answer.size()));
  std::memcpy(*response, answer.data(), answer.size());
  *response_size = answer.size();
  device_callback_ends("method");
  return status;
}

void on_twin(DEVICE_TWIN_UPDATE_STATE state, const unsigned char* payload, std::size_t size, void*) {
  std::printf("twin %s %s %lld\n", state == DEVICE_TWIN_UPDATE_COMPLETE ? "COMPLETE" : "PARTIAL",
              text_of(payload, size).c_str(), elapsed_ms());
  if (state == DEVICE_TWIN_UPDATE_PARTIAL && report_patches) {
    report("{\"patchesSeen\":" + std::to_string(++patches_seen) + "}");
  }
  device_callback_ends("twin");
}

void on_get_twin(DEVICE_TWIN_UPDATE_STATE, const unsigned char* payload, std::size_t size, void*) {
  std::printf("gettwin %s %lld\n", text_of(payload, size).c_str(), elapsed_ms());
  std::fflush(stdout);
}

std::string or_none(const char* text) { return text == nullptr ? "-" : text; }

IOTHUBMESSAGE_DISPOSITION_RESULT on_c2d(IOTHUB_MESSAGE_HANDLE message, void*) {
  const unsigned char* body = nullptr;
  std::size_t size = 0;
  IoTHubMessage_GetByteArray(message, &body, &size);
  const char* const* keys = nullptr;
  const char* const* values = nullptr;
  std::size_t count = 0;
  Map_GetInternals(IoTHubMessage_Properties(message), &keys, &values, &count);
  std::string properties;
  for (std::size_t i = 0; i < count; ++i) {
    if (i > 0) properties += '&';
    properties.append(keys[i]).append("=").append(values[i]);
  }
  std::printf("c2d %s | %s | mid=%s cid=%s ct=%s ce=%s %lld\n", text_of(body, size).c_str(), properties.c_str(),
              or_none(IoTHubMessage_GetMessageId(message)).c_str(),
              or_none(IoTHubMessage_GetCorrelationId(message)).c_str(),
              or_none(IoTHubMessage_GetContentTypeSystemProperty(message)).c_str(),
              or_none(IoTHubMessage_GetContentEncodingSystemProperty(message)).c_str(), elapsed_ms());
  device_callback_ends("message");
  return IOTHUBMESSAGE_ACCEPTED;
}

struct Options {
  int count = 5;
  long long spread_ms = 0;
  long long seconds = 30;
  long long linger_ms = 0;
  long long idle_ms = 0;
  long long destroy_at_ms = -1;
  long long lifetime = 0;
  long long body_bytes = -1;
  int hold_from = 0;
  bool trace = false;
  bool methods = false, twin = false, get_twin = false, c2d = false;
  std::string report;
  std::vector<std::pair<std::string, std::string>> properties;
};

bool parse(int argc, char** argv, Options& o) {
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    bool has_value = i + 1 < argc;
    if (a == "--trace") o.trace = true;
    else if (a == "--count" && has_value) o.count = std::atoi(argv[++i]);
    else if (a == "--spread-ms" && has_value) o.spread_ms = std::atoll(argv[++i]);
    else if (a == "--seconds" && has_value) o.seconds = std::atoll(argv[++i]);
    else if (a == "--linger-ms" && has_value) o.linger_ms = std::atoll(argv[++i]);
    else if (a == "--idle-ms" && has_value) o.idle_ms = std::atoll(argv[++i]);
    else if (a == "--destroy-at-ms" && has_value) o.destroy_at_ms = std::atoll(argv[++i]);
    else if (a == "--lifetime" && has_value) o.lifetime = std::atoll(argv[++i]);
    else if (a == "--body-bytes" && has_value) o.body_bytes = std::atoll(argv[++i]);
    else if (a == "--destroy-in-status") destroy_in_status = true;
    else if (a == "--quiet") quiet = true;
    else if (a == "--methods") o.methods = true;
    else if (a == "--answer-bytes" && has_value) answer_bytes = static_cast<std::size_t>(std::atoll(argv[++i]));
    else if (a == "--twin") o.twin = true;
    else if (a == "--report-patches") report_patches = true;
    else if (a == "--report" && has_value) o.report = argv[++i];
    else if (a == "--get-twin") o.get_twin = true;
    else if (a == "--c2d") o.c2d = true;
    else if (a == "--destroy-in-device-callback") destroy_in_device_callback = true;
    else if (a == "--destroy-in-confirm" && has_value) destroy_in_confirm = std::atoi(argv[++i]);
    else if (a == "--hold-from" && has_value) o.hold_from = std::atoi(argv[++i]);
    else if (a == "--property" && has_value) {
      std::string kv = argv[++i];
      std::size_t eq = kv.find('=');
      if (eq == std::string::npos) return false;
      o.properties.emplace_back(kv.substr(0, eq), kv.substr(eq + 1));
    } else {
      return false;
    }
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  if (!parse(argc, argv, o)) {
    std::fprintf(stderr,
                 "usage: hub_driver [--count N] [--spread-ms MS] [--seconds S] [--linger-ms MS] "
                 "[--idle-ms MS] [--destroy-at-ms MS] [--lifetime S] [--trace] [--property K=V]... [--body-bytes N] "
                 "[--destroy-in-status] [--destroy-in-confirm N] [--quiet] [--hold-from N] [--methods] [--answer-bytes N] "
                 "[--twin] [--report-patches] [--report JSON] [--get-twin] [--c2d] [--destroy-in-device-callback]\n");
    return 2;
  }
  struct sigaction action {};
  action.sa_handler = on_end_signal;
  sigaction(SIGTERM, &action, nullptr);
  action.sa_handler = on_release_signal;
  sigaction(SIGUSR1, &action, nullptr);
  IoTHub_Init();
  started = Clock::now();
  client =
      IoTHubDeviceClient_LL_CreateFromConnectionString(std::getenv("IOTHUB_DEVICE_CONNECTION_STRING"), MQTT_Protocol);
  if (client == nullptr) {
    std::printf("create failed\n");
    IoTHub_Deinit();
    return 1;
  }
  if (o.trace) {
    bool on = true;
    IoTHubDeviceClient_LL_SetOption(client, OPTION_LOG_TRACE, &on);
  }
  if (o.lifetime > 0) {
    std::size_t lifetime = static_cast<std::size_t>(o.lifetime);
    if (IoTHubDeviceClient_LL_SetOption(client, OPTION_SAS_TOKEN_LIFETIME, &lifetime) != IOTHUB_CLIENT_OK) {
      std::printf("option refused\n");
    }
  }
  IoTHubDeviceClient_LL_SetConnectionStatusCallback(client, on_status, nullptr);
  if (o.methods) IoTHubDeviceClient_LL_SetDeviceMethodCallback(client, on_method, nullptr);
  if (o.twin) IoTHubDeviceClient_LL_SetDeviceTwinCallback(client, on_twin, nullptr);
  if (o.c2d) IoTHubDeviceClient_LL_SetMessageCallback(client, on_c2d, nullptr);
  if (o.get_twin) IoTHubDeviceClient_LL_GetTwinAsync(client, on_get_twin, nullptr);
  if (!o.report.empty()) report(o.report);

  int sent = 0;
  long long longest_us = 0, longest_cpu_us = 0;
  long long longest_connected_us = 0, longest_connected_cpu_us = 0;  // while connected throughout
  long long idle_started_ms = -1, idle_cpu_start = 0, idle_cpu = -1;
  long long all_confirmed_ms = -1;
  long long rss_before_queue = max_rss_kb(), rss_after_queue = -1;
  const std::string fixed_body = o.body_bytes >= 0 ? std::string(static_cast<std::size_t>(o.body_bytes), 'x') : "";
  long long released_ms = -1;  // when the held messages were let go (--hold-from)
  for (;;) {
    long long now = elapsed_ms();
    if (held_released && released_ms < 0) released_ms = now;
    // The time at which the next message is due; a held one waits for SIGUSR1.
    auto due = [&](int index) {  // index from 0
      if (o.hold_from <= 0 || index + 1 < o.hold_from) return index * o.spread_ms;
      if (released_ms < 0) return -1LL;
      return released_ms + (index + 1 - o.hold_from) * o.spread_ms;
    };
    while (sent < o.count && due(sent) >= 0 && now >= due(sent)) {
      std::string body = o.body_bytes >= 0 ? fixed_body : "message " + std::to_string(sent + 1);
      IOTHUB_MESSAGE_HANDLE m = IoTHubMessage_CreateFromString(body.c_str());
      IoTHubMessage_SetProperty(m, "index", std::to_string(sent + 1).c_str());
      for (const auto& [k, v] : o.properties) IoTHubMessage_SetProperty(m, k.c_str(), v.c_str());
      ++sent;
      if (IoTHubDeviceClient_LL_SendEventAsync(client, m, on_confirm, reinterpret_cast<void*>(std::intptr_t{sent})) !=
          IOTHUB_CLIENT_OK) {
        std::printf("send refused %d\n", sent);
      }
      IoTHubMessage_Destroy(m);
    }
    if (rss_after_queue < 0) rss_after_queue = max_rss_kb();
    if (o.destroy_at_ms >= 0 && now >= o.destroy_at_ms) break;
    if (now >= o.seconds * 1000 || end_asked) break;
    if (sent == o.count && confirmed == o.count) {
      if (all_confirmed_ms < 0) all_confirmed_ms = last_confirm_ms;
      if (o.idle_ms > 0 && idle_started_ms < 0) {
        idle_started_ms = now;
        idle_cpu_start = cpu_ms();
        longest_us = longest_cpu_us = 0;  // the idle figure is about an established connection
      }
      if (idle_started_ms >= 0 && now - idle_started_ms >= o.idle_ms) {
        idle_cpu = cpu_ms() - idle_cpu_start;
        break;
      }
      if (o.idle_ms == 0 && now - all_confirmed_ms >= o.linger_ms) break;
    }
    auto before = Clock::now();
    bool connected_before = connected;
    long long cpu_before = thread_cpu_us();
    IoTHubDeviceClient_LL_DoWork(client);
    long long cpu_us = thread_cpu_us() - cpu_before;
    if (destroyed_in_callback) break;  // the client is gone
    long long us = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - before).count();
    if (us > longest_us) longest_us = us;
    if (cpu_us > longest_cpu_us) longest_cpu_us = cpu_us;
    if (connected_before && connected) {
      longest_connected_us = std::max(longest_connected_us, us);
      longest_connected_cpu_us = std::max(longest_connected_cpu_us, cpu_us);
    }
    ThreadAPI_Sleep(1);
  }
  if (!destroyed_in_callback) IoTHubDeviceClient_LL_Destroy(client);
  IoTHub_Deinit();
  std::printf(
      "summary sent=%d confirmed=%d ok=%d all_confirmed_ms=%lld longest_dowork_us=%lld cpu_ms=%lld "
      "wall_ms=%lld idle_cpu_ms=%lld longest_dowork_cpu_us=%lld longest_connected_dowork_us=%lld longest_connected_dowork_cpu_us=%lld max_rss_before_queue_kb=%lld max_rss_after_queue_kb=%lld max_rss_kb=%lld\n",
      sent, confirmed, confirmed_ok, all_confirmed_ms, longest_us, cpu_ms(), elapsed_ms(), idle_cpu, longest_cpu_us,
      longest_connected_us, longest_connected_cpu_us, rss_before_queue, rss_after_queue, max_rss_kb());
  return 0;
}
