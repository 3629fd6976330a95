#!/usr/bin/env bash
# tests/optional_parts_test.sh SOURCE_DIR WORK_DIR PROGRAMS_TSV
# A configure whose optional parts cannot find what they need still succeeds, leaves out exactly
# those parts with one line each, and configures the rest; its list of programs still names every
# program (those of PROGRAMS_TSV, the test's own build), the left-out ones as not built. A missing library is simulated with
# CMAKE_DISABLE_FIND_PACKAGE_<name>, so the Debian packages are installed and each line says so.
set -uo pipefail
top=$1 work=$2 all_programs=$3
failures=0
mkdir -p "$work"
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

# case name | package CMake must not find | parts left out | programs configured beyond the drills
cases=(
  "no_json|nlohmann_json|telemetry board|"
  "no_openssl|OpenSSL|telemetry|blinker boardscores"
  "no_gtest|GTest|tests|skypost blinker boardscores"
)
drills=$(awk -F'\t' '$4 == "base" { print $3 }' "$all_programs")

for row in "${cases[@]}"; do
  IFS='|' read -r name package parts extra <<<"$row"
  build="$work/$name"
  rm -rf "$build"
  if ! cmake -S "$top" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release "-DCMAKE_DISABLE_FIND_PACKAGE_$package=ON" \
       >"$build.log" 2>&1; then
    fail "$name: the configure fails"; cat "$build.log"; continue
  fi
  left=$(grep -c '^-- Left out' "$build.log")
  [ "$left" -eq "$(wc -w <<<"$parts")" ] || fail "$name: $left lines say what is left out, for the parts: $parts"
  for part in $parts; do
    grep -q "^-- Left out .*packages/$part.txt is installed" "$build.log" || fail "$name: no line names the part $part"
  done
  cached=$(sed -n 's/^COURSE_LEFT_OUT:INTERNAL=//p' "$build/CMakeCache.txt" | tr ';' ' ')
  [ "$cached" = "$parts" ] || fail "$name: the cache lists as left out '$cached', not '$parts'"
  expected=$(printf '%s\n' $drills $extra)
  built=$(awk -F'\t' '$5 == "yes" { print $3 }' "$build/programs.tsv")
  [ "$built" = "$expected" ] || fail "$name: configured programs: $(tr '\n' ' ' <<<"$built")"
  [ "$(cut -f3 "$build/programs.tsv")" = "$(cut -f3 "$all_programs")" ] ||
    fail "$name: the list of programs does not name every program: $(cut -f3 "$build/programs.tsv" | tr '\n' ' ')"
done

[ "$failures" -eq 0 ] && echo "optional parts: each configure left out exactly the parts that miss something"
exit $((failures > 0))
