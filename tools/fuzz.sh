#!/usr/bin/env bash
# tools/fuzz.sh [SECONDS] [TARGET...]  builds the fuzz targets of fuzz/ with clang and libFuzzer
# (build/fuzz, COURSE_FUZZ) and runs each for SECONDS (60 unless given): all of them unless some
# are named, side by side, at most as many at once as there are cores (FUZZ_PARALLEL sets fewer).
# Each one grows its working corpus build/fuzz/corpus/NAME from the seeds in fuzz/corpus/NAME,
# writes what it finds to build/fuzz/findings/NAME/ and its log to build/fuzz/NAME.log. At the end
# one line per target: executions, coverage (libFuzzer's cov: and ft:), corpus size and findings.
# The exit status is 1 when any target found something (or did not run), 0 otherwise.
# A finding runs again on its own as build/fuzz/fuzz/fuzz_NAME FILE, or under gcc's sanitizers as
# build/asan/fuzz/fuzz_replay NAME FILE.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
source tools/packages.sh
source tools/build_folder.sh

seconds=60
if [ $# -gt 0 ] && [[ $1 =~ ^[0-9]+$ ]]; then
  seconds=$1
  shift
fi
[ "$seconds" -gt 0 ] || { echo "tools/fuzz.sh: SECONDS must be at least 1" >&2; exit 2; }

all_targets=()
for source in fuzz/*.cpp; do
  name=$(basename "$source" .cpp)
  [ "$name" = replay_main ] || all_targets+=("$name")
done
targets=("$@")
[ ${#targets[@]} -gt 0 ] || targets=("${all_targets[@]}")
for name in "${targets[@]}"; do
  if [ ! -f "fuzz/$name.cpp" ] || [ "$name" = replay_main ]; then
    echo "tools/fuzz.sh: no fuzz target '$name'; they are: ${all_targets[*]}" >&2
    exit 2
  fi
done

# The longest input each target is given: enough for the limits its parser checks (the hub's
# requests of 256 KB and owner requests nested deeper than the hub allows; a twin file just over
# its 256 KB), and no more, since longer inputs only slow the search.
max_len() {
  case "$1" in
    device_request | owner_request | json_input) echo 400000 ;;
    twin_file) echo 300000 ;;
    registry_file | waiting_file) echo 100000 ;;
    telemetry_topic) echo 16384 ;;
    service_query) echo 9000 ;;
    service_token) echo 5000 ;;
    *) echo 4096 ;;
  esac
}

install_needs base telemetry fuzz || exit 1

build=build/fuzz
mkdir -p "$build"
forget_other_generator "$build"
echo "== configuring $build (clang, libFuzzer)"
if ! cmake -S . -B "$build" -G Ninja -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCOURSE_FUZZ=ON -DCOURSE_TESTS=OFF >"$build/configure.log" 2>&1; then
  cat "$build/configure.log"
  exit 1
fi
build_targets=(fuzz_all)
[ $# -eq 0 ] || build_targets=("${targets[@]/#/fuzz_}")
echo "== building ${build_targets[*]}"
if ! cmake --build "$build" -j"${FUZZ_BUILD_JOBS:-$(nproc)}" --target "${build_targets[@]}" >"$build/build.log" 2>&1; then
  cat "$build/build.log"
  exit 1
fi

# Findings of this run are the files written after this mark; those of earlier runs stay.
stamp="$build/.run-started"
touch "$stamp"
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}

run_target() {  # NAME: one target for the whole time, its exit status to build/fuzz/NAME.status
  local name=$1 status=0
  mkdir -p "$build/corpus/$name" "$build/findings/$name"
  "$build/fuzz/fuzz_$name" -max_total_time="$seconds" -rss_limit_mb=2048 -max_len="$(max_len "$name")" -timeout=30 \
    -print_final_stats=1 -artifact_prefix="$build/findings/$name/" "$build/corpus/$name" "fuzz/corpus/$name" \
    >"$build/$name.log" 2>&1 </dev/null || status=$?
  echo "$status" >"$build/$name.status"
}

parallel=${FUZZ_PARALLEL:-$(nproc)}
echo "== fuzzing ${#targets[@]} targets for $seconds s each, $parallel at once"
running=0
for name in "${targets[@]}"; do
  rm -f "$build/$name.status"
  if [ "$running" -ge "$parallel" ]; then
    wait -n || true
    running=$((running - 1))
  fi
  run_target "$name" &
  running=$((running + 1))
done
wait

found=0
printf '%-18s %12s %7s %8s %8s  %s\n' target executions cov: ft: corpus findings
for name in "${targets[@]}"; do
  log="$build/$name.log"
  status=$(cat "$build/$name.status" 2>/dev/null || echo '?')
  executions=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
  last=$(grep -E '^#[0-9]+' "$log" | tail -1 || true)
  cov=$(sed -n 's/.* cov: \([0-9]*\).*/\1/p' <<<"$last")
  ft=$(sed -n 's/.* ft: \([0-9]*\).*/\1/p' <<<"$last")
  corpus=$(find "$build/corpus/$name" -type f | wc -l)
  mapfile -t findings < <(find "$build/findings/$name" -type f -newer "$stamp" \
    \( -name 'crash-*' -o -name 'leak-*' -o -name 'timeout-*' -o -name 'oom-*' \) | sort)
  result=none
  if [ ${#findings[@]} -gt 0 ]; then
    result="${#findings[@]}: ${findings[*]}"
    found=1
  elif [ "$status" != 0 ]; then
    result="none, but it ended with status $status (see $log)"
    found=1
  fi
  printf '%-18s %12s %7s %8s %8s  %s\n' "$name" "${executions:-?}" "${cov:-?}" "${ft:-?}" "$corpus" "$result"
done
rm -f "$stamp"
exit "$found"
