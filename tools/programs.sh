#!/usr/bin/env bash
# tools/programs.sh  prints the project's programs, one a line, tab-separated:
#   group  folder  name  need  purpose
# in the order CMake adds them. A program is declared once, on one line of its folder's
# CMakeLists.txt:  course_program(NAME "purpose" sources...), board_application(NAME "purpose" ...)
# or telemetry_program(NAME "purpose" ...). The need names its list of Debian packages,
# packages/<need>.txt (base for the drills). The folders are found as CMake finds them, through
# the add_subdirectory(<folder>) lines, followed whatever their condition.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)

# Sets need: the need of a declaring function.
need_of() {
  case "$1" in
    course_program) need=base ;;
    board_application) need=board ;;
    telemetry_program) need=telemetry ;;
  esac
}

# Sets group: the group a folder's programs are listed under, drills/<group>, else the top folder.
group_of() {
  case "$1" in
    drills/*) group=${1#drills/}; group=${group%%/*} ;;
    *) group=${1%%/*} ;;
  esac
}

walk() {
  local folder=$1 file line name purpose group need
  file="$top${folder:+/$folder}/CMakeLists.txt"
  [ -f "$file" ] || return 0
  while IFS= read -r line; do
    if [[ $line =~ ^(course_program|board_application|telemetry_program)\(([a-z0-9_]+)\ \"((\\.|[^\"\\])*)\" ]]; then
      name=${BASH_REMATCH[2]}
      # CMake's escapes in a quoted argument: \" and \\ (a \\ is set aside first as \001).
      purpose=${BASH_REMATCH[3]//\\\\/$'\001'}
      purpose=${purpose//\\\"/\"}
      purpose=${purpose//$'\001'/\\}
      group_of "$folder"
      need_of "${BASH_REMATCH[1]}"
      printf '%s\t%s\t%s\t%s\t%s\n' "$group" "$folder" "$name" "$need" "$purpose"
    elif [[ $line =~ ^[[:space:]]*add_subdirectory\(([A-Za-z0-9_/.-]+)\) ]]; then
      walk "${folder:+$folder/}${BASH_REMATCH[1]}"
    fi
  done < "$file"
}

walk ""
