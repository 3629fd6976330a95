# What bench/hub_bench.sh and bench/class_bench.sh share (sourced): a network of their own, the
# build folder and the build of what they measure. Sets bench_repo; the caller sets `build`.
bench_script=${0##*/}
bench_repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)

# Run as root, the script moves itself into a network namespace of its own (loopback only), so
# that its hubs on port 8883 never meet another hub on this machine: bench_own_network "$@".
bench_own_network() {
  if [ "$(id -u)" -eq 0 ] && [ -z "${HUB_BENCH_NAMESPACE:-}" ]; then
    exec unshare -n env HUB_BENCH_NAMESPACE=1 bash -c 'ip link set lo up && exec "$0" "$@"' "$0" "$@"
  fi
}

# Builds the targets in $build. One first configure, as ./run does: only the release folder has a
# preset to make it with.
bench_build() {  # TARGET...
  source "$bench_repo/tools/build_folder.sh"
  forget_other_generator "$build"
  if [ ! -f "$build/CMakeCache.txt" ]; then
    [ "$build" = "$bench_repo/build/release" ] || { echo "$bench_script: $build is not a configured build folder" >&2; exit 1; }
    configure_release "$bench_repo" "$build/last-bench-configure.log" "$bench_script: configuring build/release (once)" \
      "$bench_script: could not configure $build" >&2 || exit 1
  fi
  cmake --build "$build" -j4 --target "$@" >"$build/last-bench-build.log" 2>&1 ||
    { cat "$build/last-bench-build.log" >&2; echo "$bench_script: could not build $*" >&2; exit 1; }
}
