#!/usr/bin/env bash
# tests/program_list_test.sh SOURCE_DIR PROGRAMS_TSV
# The one list of programs, written by the configure (PROGRAMS_TSV, see cmake/course.cmake), against:
#  - the README's table of programs: the same programs, folders and purposes, in the same order;
#  - the build: every program listed as built is in its bin folder;
#  - what ./run prints without a name: each program with its purpose under its group's heading;
#  - ./run with an unknown name: refused before anything is installed or built;
#  - every program's need has its list of Debian packages.
set -uo pipefail
top=$1 list_file=$2
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
same() {  # same TITLE EXPECTED ACTUAL
  if [ "$2" != "$3" ]; then
    fail "$1"
    diff <(echo "$2") <(echo "$3") | sed 's/^/  /'
  fi
}

list=$(cat "$list_file") || fail "no list of programs $list_file"
[ -n "$list" ] || fail "the list of programs is empty"

# Every program's need has its list of packages, which ./run installs from.
for need in $(cut -f4 <<<"$list" | sort -u); do
  [ -s "$top/packages/$need.txt" ] || fail "no list of packages packages/$need.txt for the need '$need'"
done

# README rows: | `name` | `folder` | purpose |
readme=$(sed -n -E 's/^\| `([a-z0-9_]+)` \| `([a-z0-9_/]+)` \| (.*) \|$/\2\t\1\t\3/p' "$top/README.md")
same "the README's table of programs differs from the declared programs (< declared, > README)" \
  "$(cut -f2,3,6 <<<"$list")" "$readme"

bin=$(dirname "$list_file")/bin
while IFS=$'\t' read -r _ _ name _ built _; do
  [ "$built" = yes ] && [ ! -x "$bin/$name" ] && fail "$name is listed as built but $bin/$name is missing"
done <<<"$list"

# ./run's listing read back as group, name, purpose.
listing=$("$top/run" 2>&1) || fail "./run without a name fails"
read_back=$(awk '/^[a-z0-9_-]+:$/ { group = substr($0, 1, length($0) - 1); next }
                 group != "" && /^  [a-z0-9_]+ +/ { name = $1; sub(/^  [a-z0-9_]+ +/, ""); print group "\t" name "\t" $0 }' <<<"$listing")
same "./run's listing differs from the declared programs (< declared, > ./run)" \
  "$(cut -f1,3,6 <<<"$list")" "$read_back"

output=$("$top/run" no_such_program 2>&1) && fail "./run no_such_program succeeds"
grep -q "no program named 'no_such_program'" <<<"$output" || fail "./run no_such_program does not say so: $output"
grep -q -E "installing|configuring|building" <<<"$output" && fail "./run no_such_program goes on to install, configure or build: $output"

[ "$failures" -eq 0 ] && echo "program list: README, build and ./run agree"
exit $((failures > 0))
