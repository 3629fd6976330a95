#!/usr/bin/env bash
# tools/test_stage.sh TIME_FILE JOBS PRESET REGEX [PRESET REGEX]...
# Runs the test presets of one ./check stage side by side, each JOBS tests at once. A preset's
# REGEX, when not empty, keeps only the tests whose names it matches (./check NAME). Writes the
# stage's wall time in seconds to TIME_FILE; fails when a preset failed. ./check starts it in a
# session of its own, so that the stage can be ended whole (pkill -s).
set -uo pipefail
time_file=$1 jobs=$2
shift 2
start=$SECONDS status=0 presets=0
while [ $# -ge 2 ]; do
  selection=()
  [ -z "$2" ] || selection=(-R "$2")
  ctest --preset "$1" -j"$jobs" "${selection[@]}" &
  presets=$((presets + 1))
  shift 2
done
for ((i = 0; i < presets; i++)); do
  wait -n || status=$?
done
echo $((SECONDS - start)) >"$time_file"
exit "$status"
