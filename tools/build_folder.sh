# Sourced by ./run, ./check, tools/fuzz.sh and bench/hub_bench.sh. The presets build with Ninja; a
# build folder that an earlier version configured with another generator cannot be configured again
# in place, so its cache is dropped (the next configure starts it afresh; the sources are not
# touched).
forget_other_generator() {  # BUILD_FOLDER
  local cache="$1/CMakeCache.txt"
  [ -f "$cache" ] || return 0
  grep -q '^CMAKE_GENERATOR:INTERNAL=Ninja$' "$cache" && return 0
  rm -rf "$cache" "$1/CMakeFiles"
}

# The release build folder holds the list of programs (programs.tsv), which its first configure
# writes: ./run and ./check read it, bench/hub_bench.sh builds there.
release_configured() {  # TOP: true when TOP/build/release is configured with Ninja and has the list
  local folder="$1/build/release"
  forget_other_generator "$folder"
  [ -f "$folder/programs.tsv" ] && [ -f "$folder/CMakeCache.txt" ]
}

# Configures TOP/build/release with the preset release. It says MESSAGE first; CMake's output goes
# to LOG, which is shown only when the configure fails, followed by FAILURE when given (and then it
# returns 1). All on standard output: a caller that reports on standard error redirects it.
configure_release() {  # TOP LOG MESSAGE [FAILURE]
  local top=$1 log=$2 message=$3 failure=${4:-}
  echo "$message"
  mkdir -p "$top/build/release"
  if ! cmake --preset release -S "$top" >"$log" 2>&1; then
    cat "$log"
    [ -z "$failure" ] || echo "$failure"
    return 1
  fi
}
