#!/usr/bin/env bash
# Benchmark of the device client against the local hub, run on demand (not part of ctest). Every
# figure is a ratio against a reference measured in the same run, on the same hub:
#  1. burst: 20000 messages queued at once, the whole hub_driver process to the last confirmation,
#     against mosquitto_pub --repeat 20000 -q 1 (target 0.5 or less);
#  2. backlog: 100000 messages queued at once: the longest single DoWork (target 5 ms or less),
#     in wall time and in the thread's processor time (which a busy machine's scheduler does not
#     stretch), also counting only calls made while connected, and the peak memory per queued
#     message;
#  3. skypost as a whole process (start to exit, standard input at end of file) against
#     mosquitto_pub sending 5 QoS 1 messages, both whole processes (target 1.2 or less), and the
#     longest DoWork of a 5-message run (DoWork waits on the network 1 ms at most);
#  4. idle: a connected client, DoWork every millisecond for 10 s (target under 2 % of a core),
#     beside the same 1 ms sleep loop without a client;
#  5. the service side, each a whole script run against a connected device (target under 0.2 s each):
#     invoke-method.sh of a method the device answers at once, and send-c2d.sh until the device has
#     the message; both against mosquitto_pub sending one QoS 1 message (a whole process too).
# usage: bench/hub_bench.sh [BUILD_DIR]   (default build/release; ROUNDS=5 runs each, median)
# The hub listens on port 8883: run as root, the script moves itself into a private network
# namespace so that it never meets another hub on this machine.
set -euo pipefail
if [ "$(id -u)" -eq 0 ] && [ -z "${HUB_BENCH_NAMESPACE:-}" ]; then
  exec unshare -n env HUB_BENCH_NAMESPACE=1 bash -c 'ip link set lo up && exec "$0" "$@"' "$0" "$@"
fi
repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${1:-$repo/build/release}
rounds=${ROUNDS:-5}

[ -f "$build/CMakeCache.txt" ] || cmake --preset release >/dev/null
cmake --build "$build" --target hub_driver hubsim_auth hubsim-service skypost -j2 >/dev/null
driver=$build/tests/hub_driver
skypost=$build/bin/skypost
export HUBSIM_PLUGIN=$build/hubsim/hubsim_auth.so

state=$(mktemp -d /tmp/hub-bench-XXXXXX)
trap '"$repo/hubsim/stop.sh" "$state" >/dev/null 2>&1; rm -rf "$state"' EXIT
"$repo/hubsim/start.sh" "$state" >/dev/null
export IOTHUB_DEVICE_CONNECTION_STRING=$("$repo/hubsim/add-device.sh" "$state" bench1)
export SSL_CERT_FILE=$state/ca.crt

median() { sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
field() { sed -n "s/.*[ ]$1=\([-0-9]*\).*/\1/p"; }
# Wall milliseconds of one command.
wall_ms() {
  local start; start=$(date +%s%N)
  "$@" >/dev/null 2>&1 </dev/null
  echo $(( ($(date +%s%N) - start) / 1000000 ))
}

# mosquitto_pub: one process, one TLS connection, QoS 1, each message sent once its predecessor is
# acknowledged. The password goes through its options file (mode 0600), not the command line.
conf=$(mktemp -d "$state/pub.XXXXXX")
(umask 077; printf -- '-P %s\n' "$("$repo/hubsim/sas-token.sh" $(( $(date +%s) + 3600 )))" > "$conf/mosquitto_pub")
pub() {
  XDG_CONFIG_HOME=$conf mosquitto_pub -h localhost -p 8883 --cafile "$state/ca.crt" -V mqttv311 -q 1 -i bench1 \
    -u 'localhost/bench1/?api-version=2021-04-12' -t 'devices/bench1/messages/events/property_key=property_value' \
    -m 'Hello from Windows Device' --repeat "$1"
}

# 1. Burst.
burst_ms=$(for _ in $(seq "$rounds"); do wall_ms "$driver" --count 20000 --seconds 120 --quiet; done | median)
pub_burst_ms=$(for _ in $(seq "$rounds"); do wall_ms pub 20000; done | median)

# 2. Backlog.
backlog=$("$driver" --count 100000 --seconds 300 --quiet 2>/dev/null)
backlog_longest_us=$(field longest_dowork_us <<< "$backlog")
backlog_longest_cpu_us=$(field longest_dowork_cpu_us <<< "$backlog")
backlog_connected_us=$(field longest_connected_dowork_us <<< "$backlog")
backlog_connected_cpu_us=$(field longest_connected_dowork_cpu_us <<< "$backlog")
backlog_ok=$(field ok <<< "$backlog")
rss_before=$(field max_rss_before_queue_kb <<< "$backlog")
rss_after=$(field max_rss_after_queue_kb <<< "$backlog")
rss_peak=$(field max_rss_kb <<< "$backlog")

# 3. Five messages, whole processes.
skypost_ms=$(for _ in $(seq "$rounds"); do wall_ms "$skypost"; done | median)
pub5_ms=$(for _ in $(seq "$rounds"); do wall_ms pub 5; done | median)
longest_send_us=$("$driver" --count 5 2>/dev/null | field longest_dowork_us)

# 4. Idle: connected, everything confirmed, then 10 s of DoWork + 1 ms sleep.
idle=$("$driver" --count 1 --idle-ms 10000 2>/dev/null)
idle_cpu_ms=$(field idle_cpu_ms <<< "$idle")
longest_idle_us=$(field longest_dowork_us <<< "$idle")
cat > "$state/sleep_loop.cpp" <<'CPP'
#include <sys/resource.h>
#include <cstdio>
#include <ctime>
int main() {
    timespec t{0, 1000000}, start{}, now{};
    clock_gettime(CLOCK_MONOTONIC, &start);
    do { nanosleep(&t, nullptr); clock_gettime(CLOCK_MONOTONIC, &now); } while (now.tv_sec - start.tv_sec < 10);
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    std::printf("%ld\n", (u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1000 + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1000);
}
CPP
g++ -O2 -o "$state/sleep_loop" "$state/sleep_loop.cpp"
baseline_cpu_ms=$("$state/sleep_loop")

# 5. Service side. A device of our own (libmosquitto) subscribed to its method calls and its
# cloud-to-device messages: it answers each call at once and writes the wall time (ns) at which each
# message arrived.
cat > "$state/bench_device.cpp" <<'CPP'
#include <mosquitto.h>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <string>
int main(int, char** argv) {  // bench_device CA_FILE PASSWORD_FILE
  std::string password;
  std::getline(std::ifstream(argv[2]), password);
  mosquitto_lib_init();
  mosquitto* m = mosquitto_new("bench2", true, nullptr);
  mosquitto_int_option(m, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V311);
  mosquitto_tls_set(m, argv[1], nullptr, nullptr, nullptr, nullptr);
  mosquitto_username_pw_set(m, "localhost/bench2/?api-version=2021-04-12", password.c_str());
  mosquitto_connect_callback_set(m, [](mosquitto* m, void*, int) {
    char* filters[] = {const_cast<char*>("$iothub/methods/POST/#"), const_cast<char*>("devices/bench2/messages/devicebound/#")};
    mosquitto_subscribe_multiple(m, nullptr, 2, filters, 1, 0, nullptr);
  });
  mosquitto_subscribe_callback_set(m, [](mosquitto*, void*, int, int, const int*) { std::printf("ready\n"); std::fflush(stdout); });
  mosquitto_message_callback_set(m, [](mosquitto* m, void*, const mosquitto_message* msg) {
    const char* rid = std::strstr(msg->topic, "?$rid=");
    if (rid != nullptr && std::strncmp(msg->topic, "$iothub/methods/POST/", 21) == 0) {
      const std::string topic = std::string("$iothub/methods/res/200/") + rid;
      mosquitto_publish(m, nullptr, topic.c_str(), 2, "{}", 0, false);
      return;
    }
    timespec t{};
    clock_gettime(CLOCK_REALTIME, &t);
    std::printf("c2d %lld\n", t.tv_sec * 1000000000LL + t.tv_nsec);
    std::fflush(stdout);
  });
  mosquitto_connect(m, "localhost", 8883, 60);
  mosquitto_loop_forever(m, -1, 1);
}
CPP
g++ -O2 -o "$state/bench_device" "$state/bench_device.cpp" -lmosquitto
IOTHUB_DEVICE_CONNECTION_STRING=$("$repo/hubsim/add-device.sh" "$state" bench2) \
  "$repo/hubsim/sas-token.sh" $(( $(date +%s) + 3600 )) > "$state/bench2.password"
"$state/bench_device" "$state/ca.crt" "$state/bench2.password" > "$state/bench_device.out" &
device_pid=$!
trap 'kill "$device_pid" 2>/dev/null; "$repo/hubsim/stop.sh" "$state" >/dev/null 2>&1; rm -rf "$state"' EXIT
for _ in $(seq 100); do grep -q ready "$state/bench_device.out" && break; sleep 0.1; done
"$repo/hubsim/invoke-method.sh" "$state" bench2 warmup '{}' >/dev/null
method_ms=$(for _ in $(seq "$rounds"); do wall_ms "$repo/hubsim/invoke-method.sh" "$state" bench2 ping '{"n": 1}' 5; done | median)
c2d_ms=$(for i in $(seq "$rounds"); do
  start=$(date +%s%N)
  "$repo/hubsim/send-c2d.sh" "$state" bench2 "message $i" >/dev/null
  for _ in $(seq 200); do [ "$(grep -c '^c2d ' "$state/bench_device.out")" -ge "$i" ] && break; sleep 0.01; done
  echo $(( ($(grep '^c2d ' "$state/bench_device.out" | sed -n "${i}p" | cut -d' ' -f2) - start) / 1000000 ))
done | median)
pub1_ms=$(for _ in $(seq "$rounds"); do wall_ms pub 1; done | median)

awk -v n="$rounds" -v b="$burst_ms" -v pb="$pub_burst_ms" -v bl="$backlog_longest_us" -v bok="$backlog_ok" \
    -v blc="$backlog_longest_cpu_us" -v bcw="$backlog_connected_us" -v bcc="$backlog_connected_cpu_us" -v r0="$rss_before" -v r1="$rss_after" -v rp="$rss_peak" -v s="$skypost_ms" -v p5="$pub5_ms" \
    -v ls="$longest_send_us" -v ic="$idle_cpu_ms" -v bc="$baseline_cpu_ms" -v li="$longest_idle_us" \
    -v mm="$method_ms" -v cm="$c2d_ms" -v p1="$pub1_ms" 'BEGIN {
  printf "burst of 20000 (median of %d): hub_driver %d ms, mosquitto_pub --repeat 20000 -q 1 %d ms: ratio %.2f (target <= 0.5)\n", n, b, pb, b / pb
  printf "backlog of 100000 (%d confirmed OK): longest DoWork %.2f ms wall, %.2f ms processor (target <= 5 ms); connected throughout (no handshake): %.2f ms wall, %.2f ms processor\n", bok, bl / 1000, blc / 1000, bcw / 1000, bcc / 1000
  printf "memory: %.0f bytes per queued message (peak resident %d KB, %d KB before queueing)\n", (r1 - r0) * 1024 / 100000, rp, r0
  printf "5 messages, whole processes (median of %d): skypost %d ms, mosquitto_pub %d ms: ratio %.2f (target <= 1.2)\n", n, s, p5, s / p5
  printf "longest DoWork: %.2f ms while connecting and sending 5 messages, %.3f ms while idle\n", ls / 1000, li / 1000
  printf "idle 10 s, DoWork every 1 ms: %d ms processor = %.2f %% of a core (target < 2 %%); the same 1 ms sleep loop alone: %d ms = %.2f %%\n", ic, ic / 100, bc, bc / 100
  printf "service side (median of %d): invoke-method.sh answered at once %d ms, send-c2d.sh until the device has it %d ms (target < 200 ms each); mosquitto_pub of 1 message %d ms: ratios %.2f and %.2f\n", n, mm, cm, p1, mm / p1, cm / p1
}'
