#!/usr/bin/env bash
# Benchmark of the device client against the local hub, run on demand (not part of ctest):
#  1. time from creating the client to the 5th confirmation of 5 messages, against mosquitto_pub
#     sending 5 QoS 1 messages over TLS to the same hub (median of ROUNDS runs each; target ratio 1.2 or less);
#  2. processor time of a connected client idling 10 s with DoWork every millisecond (target
#     under 2 % of a core), beside the same 1 ms sleep loop without a client;
#  3. the longest single DoWork call, while connecting and sending, and while idle.
# usage: bench/hub_bench.sh [BUILD_DIR]   (default build/hubclient-release; ROUNDS=5)
set -euo pipefail
repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${1:-$repo/build/hubclient-release}
rounds=${ROUNDS:-5}

cmake -S "$repo" -B "$build" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" --target hub_driver hubsim_auth -j2 >/dev/null
driver=$build/tests/hub_driver
export HUBSIM_PLUGIN=$build/hubsim/hubsim_auth.so

state=$(mktemp -d /tmp/hub-bench-XXXXXX)
trap '"$repo/hubsim/stop.sh" "$state"; rm -rf "$state"' EXIT
"$repo/hubsim/start.sh" "$state" >/dev/null
export IOTHUB_DEVICE_CONNECTION_STRING=$("$repo/hubsim/add-device.sh" "$state" bench1)
export SSL_CERT_FILE=$state/ca.crt

median() { sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
field() { sed -n "s/.*[ ]$1=\([-0-9]*\).*/\1/p"; }

# 1. The client: create -> 5th confirmation, as the driver measures it.
client_ms=$(for _ in $(seq "$rounds"); do "$driver" --count 5 2>/dev/null | field all_confirmed_ms; done | median)
longest_send_us=$("$driver" --count 5 2>/dev/null | field longest_dowork_us)

# The client as a whole process (start, connect, 5 confirmations, disconnect), like mosquitto_pub below.
client_process_ms=$(for _ in $(seq "$rounds"); do
  start=$(date +%s%N); "$driver" --count 5 >/dev/null 2>&1; echo $(( ($(date +%s%N) - start) / 1000000 ))
done | median)

# mosquitto_pub: one process, one TLS connection, the message sent 5 times with QoS 1; the password
# goes through its options file, not the command line.
conf=$(mktemp -d "$state/pub.XXXXXX")
printf -- '-P %s\n' "$("$repo/hubsim/sas-token.sh" $(( $(date +%s) + 3600 )))" > "$conf/mosquitto_pub"
pub_ms=$(for _ in $(seq "$rounds"); do
  start=$(date +%s%N)
  XDG_CONFIG_HOME=$conf mosquitto_pub -h localhost -p 8883 --cafile "$state/ca.crt" \
    -V mqttv311 -q 1 -i bench1 -u 'localhost/bench1/?api-version=2021-04-12' \
    -t 'devices/bench1/messages/events/property_key=property_value' -m 'Hello from Windows Device' --repeat 5
  echo $(( ($(date +%s%N) - start) / 1000000 ))
done | median)

# 2. and 3. Idle: connected, everything confirmed, then 10 s of DoWork + 1 ms sleep.
idle=$("$driver" --count 1 --idle-ms 10000 2>/dev/null)
idle_cpu_ms=$(field idle_cpu_ms <<< "$idle")
longest_idle_us=$(field longest_dowork_us <<< "$idle")
baseline_src=$state/sleep_loop.cpp
cat > "$baseline_src" <<'CPP'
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
g++ -O2 -o "$state/sleep_loop" "$baseline_src"
baseline_cpu_ms=$("$state/sleep_loop")

awk -v c="$client_ms" -v cp="$client_process_ms" -v p="$pub_ms" -v ls="$longest_send_us" -v li="$longest_idle_us" \
    -v ic="$idle_cpu_ms" -v bc="$baseline_cpu_ms" -v n="$rounds" 'BEGIN {
  printf "5 QoS 1 messages over TLS (median of %d): hubclient create to 5th confirmation %d ms; mosquitto_pub whole process %d ms; ratio %.2f (target <= 1.2)\n", n, c, p, c / p
  printf "  as whole processes: hub_driver %d ms, mosquitto_pub %d ms, ratio %.2f\n", cp, p, cp / p
  printf "idle 10 s, DoWork every 1 ms: %d ms processor = %.2f %% of a core (target < 2 %%); the same 1 ms sleep loop alone: %d ms = %.2f %%\n", ic, ic / 100, bc, bc / 100
  printf "longest DoWork: %.1f ms while connecting and sending, %.3f ms while idle\n", ls / 1000, li / 1000
}'
