#!/usr/bin/env bash
# Builds the benchmark of the hub serving a class with CMake and runs it: N devices (default 300)
# connected at once from one process, one message a second each, against the hub and against the
# same broker without its plugin (CPU share, memory, end-to-end time to a subscriber of all
# telemetry, messages lost, ratios hub/bare); then the hub's fairness: 30 devices with and without
# one more device flooding it; then the hub's view (view.sh) beside its monitor, the view's events
# read as its page reads them, for 120 s. What each figure is, is written at the top of bench/class_bench.cpp.
#
# usage: bench/class_bench.sh [BUILD_DIR] [OPTION...]
#   BUILD_DIR  default build/release, configured with `cmake --preset release` if it is not yet
#   OPTION     passed to hubsim_class_bench: --devices N (default 300), --seconds S (each run's
#              sending time, default 60), --honest N (the fairness figure's devices, default 30),
#              --per-thread K (devices served by one thread, default 50), --rounds R (default 1),
#              --flood-qos 0|1|both (default both), --flood-retry-ms MS (the flooder's pause before
#              it reconnects, default 1000), --telemetry-limit N (start.sh's option, where start.sh
#              has it; default: not given, the hub's own), --view-seconds S (default 120),
#              --only load|fairness|view, --no-pin
# e.g. bench/class_bench.sh --seconds 5                 a short trial run
#      taskset -c 12-15 bench/class_bench.sh            on four CPUs: the broker gets the first
# The hub's plugin is the one the hub's scripts take (hubsim/common.sh: $HUBSIM_PLUGIN, by default
# the build folder's). The hubs listen on port 8883: run as root, the script moves itself into a
# network namespace of its own (loopback only). A full run takes about 9 minutes.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/bench_setup.sh"
bench_own_network "$@"
build=$bench_repo/build/release
if [ $# -gt 0 ] && [[ "$1" != -* ]]; then
  build=$(cd "$1" && pwd)
  shift
fi
bench_build hubsim_class_bench hubsim_auth hubsim-view

export HUBSIM_PLUGIN=${HUBSIM_PLUGIN:-$build/hubsim/hubsim_auth.so}
source "$bench_repo/hubsim/common.sh"
exec "$build/bench/hubsim_class_bench" --plugin "$hubsim_plugin" --source "$bench_repo" "$@"
