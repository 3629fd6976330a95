# Shared by the hubsim scripts (sourced, not run).
set -euo pipefail
umask 077
# Debian installs the broker in /usr/sbin, which an ordinary user's PATH leaves out.
for dir in /usr/local/sbin /usr/sbin /sbin; do
  case ":$PATH:" in *":$dir:"*) ;; *) PATH=$PATH:$dir ;; esac
done

# Shell built-ins where they do (the service scripts run often, and every program started costs).
hubsim_dir=${BASH_SOURCE[0]%/*}
[ "$hubsim_dir" != "${BASH_SOURCE[0]}" ] || hubsim_dir=.
[[ "$hubsim_dir" = /* ]] || hubsim_dir=$(cd "$hubsim_dir" && pwd)
repo_dir=${hubsim_dir%/*}
monitor_user=hubsim-monitor
owner_user=hubsim-owner
hub_port=8883

fail() {
  echo "$(basename "$0"): $*" >&2
  exit 1
}

# The state folder as an absolute path. It must exist, belong to the user running the script and
# be writable by nobody else, so that nobody else can swap its files for links to other files.
state_dir() {
  local dir
  [ -n "${1:-}" ] || fail "no state folder given"
  [ -d "$1" ] || fail "state folder '$1' does not exist"
  dir=$(cd "$1" && pwd -P)
  local owner_and_mode
  owner_and_mode=$(stat -c '%u 0%a' "$dir")
  [ "${owner_and_mode% *}" = "$EUID" ] || fail "state folder '$dir' belongs to another user"
  (( (${owner_and_mode#* } & 022) == 0 )) || fail "state folder '$dir' is writable by group or others"
  printf '%s\n' "$dir"
}

# As state_dir, into the variable `state`, with no subshell (for the scripts that run often).
set_state_dir() {
  [ -n "${1:-}" ] || fail "no state folder given"
  [ -d "$1" ] || fail "state folder '$1' does not exist"
  cd -P "$1" || fail "cannot enter state folder '$1'"
  state=$PWD
  cd - >/dev/null
  local owner_and_mode
  owner_and_mode=$(stat -c '%u 0%a' "$state")
  [ "${owner_and_mode% *}" = "$EUID" ] || fail "state folder '$state' belongs to another user"
  (( (${owner_and_mode#* } & 022) == 0 )) || fail "state folder '$state' is writable by group or others"
}

# Refuses a state file that is a symbolic link: the scripts would write through it.
no_links() {
  local name
  for name in "$@"; do
    [ ! -L "$name" ] || fail "state file '$name' is a symbolic link"
  done
}

# Refuses a device id the hub would not take: 1 to 128 characters of the cloud hub's set.
check_device_id() {
  [[ "$1" =~ ^[-A-Za-z0-9._:@=!,\(\)*\$\'%]{1,128}$ ]] || fail "'$1' is not a valid device id"
}

# Rewrites STATE_DIR/registry.json with a jq filter: update_registry STATE_DIR FILTER [JQ_OPTION...].
# Under the registry's lock, written to a new file and renamed, so that the hub never reads a
# half-written registry. The options are visible to every user: a secret reaches jq through its
# environment ($ENV in the filter), never through them.
update_registry() {
  local state=$1 filter=$2
  local registry=$state/registry.json
  shift 2
  command -v jq >/dev/null || fail "jq is not installed (Debian package jq)"
  no_links "$registry" "$registry.new" "$state/registry.lock"
  (
    flock 9
    [ -f "$registry" ] || echo '{"devices": {}}' > "$registry"
    jq "$@" "$filter" "$registry" > "$registry.new" || { rm -f "$registry.new"; fail "cannot update $registry"; }
    mv "$registry.new" "$registry"
  ) 9> "$state/registry.lock"
}

# True when the process of a pid file is alive and is the program named in the second argument.
pid_alive() {
  local pid
  [ -f "$1" ] || return 1
  pid=$(cat "$1")
  [[ "$pid" =~ ^[0-9]+$ ]] || return 1
  [ "$(cat "/proc/$pid/comm" 2>/dev/null)" = "$2" ]
}

# The hub listens on both loopback addresses (on ::1 only where the machine has IPv6 at all).
hub_addresses=(127.0.0.1)
if [ -r /proc/net/if_inet6 ]; then
  while read -r address _; do
    [ "$address" != 00000000000000000000000000000001 ] || { hub_addresses+=(::1); break; }
  done < /proc/net/if_inet6
fi

# True when something accepts connections on the hub's port at this address.
port_open() {
  (exec 3<>"/dev/tcp/$1/$hub_port") 2>/dev/null
}

# Runs hubsim-service (next to the plugin, as the monitor is) for a script as the hub's owner:
# run_service STATE_DIR COMMAND ARGS... Its password comes from STATE_DIR/owner.password.
run_service() {
  local state=$1 service
  shift
  [ -f "$state/owner.password" ] || fail "no hub has been started in '$state'"
  no_links "$state/owner.password" "$state/ca.crt"
  service=${HUBSIM_PLUGIN:-$repo_dir/build/release/hubsim/hubsim_auth.so}
  service=${HUBSIM_SERVICE:-${service%/*}/hubsim-service}
  [ -x "$service" ] || fail "'$service' not found (build the hubsim-service target or set HUBSIM_SERVICE)"
  exec "$service" "$state" "$owner_user" "$hub_port" "${0##*/}" "$@"
}
