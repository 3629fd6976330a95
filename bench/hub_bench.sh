#!/usr/bin/env bash
# Builds the benchmark of the local hub and of the device client with CMake and runs it: the hub
# (the broker with hubsim_auth.so) against the same broker without its plugin, and the device
# client (hub_driver, skypost) against the hub beside mosquitto_pub. Every figure is a ratio against
# a reference measured in the same run, each side the median of ROUNDS rounds (default 5); what each
# figure is, is written at the top of bench/hubsim_bench.cpp.
#
# usage: [ROUNDS=N] bench/hub_bench.sh [BUILD_DIR] [OPTION...]
#   BUILD_DIR  default build/release, configured with `cmake --preset release` if it is not yet
#   OPTION     passed to hubsim_bench: --messages N (telemetry messages, default 20000),
#              --window N (unacknowledged at a time, default 10), --round-trips N (method calls and
#              cloud-to-device messages a round, default 2000), --only compare|client
# e.g. ROUNDS=1 bench/hub_bench.sh                        a short trial run
#      bench/hub_bench.sh build/release --only compare    only the hub against the bare broker
# The hubs listen on port 8883: run as root, the script moves itself into a network namespace of
# its own (loopback only) so that it never meets another hub on this machine. A run starts and
# stops its brokers itself and ends by itself (a full run takes a few minutes).
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/bench_setup.sh"
bench_own_network "$@"
repo=$bench_repo
build=$repo/build/release
if [ $# -gt 0 ] && [[ "$1" != -* ]]; then
  build=$(cd "$1" && pwd)
  shift
fi
bench_build hubsim_bench hubsim_auth hubsim-service hub_driver skypost

exec "$build/bench/hubsim_bench" --build "$build" --source "$repo" --rounds "${ROUNDS:-5}" "$@"
