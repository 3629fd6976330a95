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
# The hub's programs, built together: the plugin ($HUBSIM_PLUGIN, by default the release build's)
# with the monitor, the service tool, the log writer and the device-id rule next to it.
hubsim_plugin=${HUBSIM_PLUGIN:-$repo_dir/build/release/hubsim/hubsim_auth.so}
hubsim_build=${hubsim_plugin%/*}
hubsim_monitor=${HUBSIM_MONITOR:-$hubsim_build/hubsim-monitor}
hubsim_service=${HUBSIM_SERVICE:-$hubsim_build/hubsim-service}
hubsim_log_writer=$hubsim_build/hubsim-log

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

# Refuses a device id the hub would not take. The rule is the build's (cmake/device_id.cmake),
# written next to the plugin.
check_device_id() {
  if [ -z "${device_id_pattern:-}" ]; then
    [ -f "$hubsim_build/device_id.sh" ] ||
      fail "'$hubsim_build/device_id.sh' not found (build the hubsim_auth target or set HUBSIM_PLUGIN)"
    source "$hubsim_build/device_id.sh"
  fi
  [[ "$1" =~ $device_id_pattern ]] || fail "'$1' is not a valid device id"
}

# Writes a new secret into a file of the state folder: a new file (mode 0600) renamed over the
# old one, so that an old file's mode does not carry over.
write_secret() {
  no_links "$1" "$1.new"
  openssl rand -hex 24 > "$1.new" && mv -f "$1.new" "$1" || fail "cannot write $1"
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
    # A new file (mode 0600) renamed over the old one: the hub never reads half of it, and the
    # keys it holds stay private whatever mode an old one had.
    jq "$@" "$filter" "$registry" > "$registry.new" || { rm -f "$registry.new"; fail "cannot update $registry"; }
    mv -f "$registry.new" "$registry"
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
  [ -x "$hubsim_service" ] || fail "'$hubsim_service' not found (build the hubsim-service target or set HUBSIM_SERVICE)"
  exec "$hubsim_service" "$state" "$owner_user" "$hub_port" "${0##*/}" "$@"
}
