# Shared by the hubsim scripts (sourced, not run).
set -euo pipefail
umask 077

hubsim_dir=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
repo_dir=$(dirname "$hubsim_dir")
monitor_user=hubsim-monitor
hub_port=8883

fail() {
  echo "$(basename "$0"): $*" >&2
  exit 1
}

# The state folder as an absolute path; it must exist.
state_dir() {
  [ -n "${1:-}" ] || fail "no state folder given"
  [ -d "$1" ] || fail "state folder '$1' does not exist"
  (cd "$1" && pwd)
}

# True when the process of a pid file is alive and is the program named in the second argument.
pid_alive() {
  local pid
  [ -f "$1" ] || return 1
  pid=$(cat "$1")
  [[ "$pid" =~ ^[0-9]+$ ]] || return 1
  [ "$(cat "/proc/$pid/comm" 2>/dev/null)" = "$2" ]
}

port_open() {
  (exec 3<>"/dev/tcp/127.0.0.1/$hub_port") 2>/dev/null
}
