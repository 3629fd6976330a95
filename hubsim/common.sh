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
# with the monitor, the service tool, the log writer, the view and the device-id rule next to it.
hubsim_plugin=${HUBSIM_PLUGIN:-$repo_dir/build/release/hubsim/hubsim_auth.so}
hubsim_build=${hubsim_plugin%/*}
hubsim_monitor=${HUBSIM_MONITOR:-$hubsim_build/hubsim-monitor}
hubsim_service=${HUBSIM_SERVICE:-$hubsim_build/hubsim-service}
hubsim_log_writer=$hubsim_build/hubsim-log
# The hub's view in a browser (view.sh).
hubsim_view=${HUBSIM_VIEW:-$hubsim_build/hubsim-view}
# The service side's REST API (start.sh, service-connection.sh).
hubsim_service_api=${HUBSIM_SERVICE_API:-$hubsim_build/hubsim-service-api}

fail() {
  echo "$(basename "$0"): $*" >&2
  exit 1
}

# The state folder as an absolute path. It must exist, belong to the user running the script and
# be writable by nobody else, so that nobody else can swap its files for links to other files.
state_dir() {
  private_dir "$1" "state folder"
}

# As state_dir, for any folder the scripts keep secrets in: private_dir DIR WHAT (WHAT names it in
# the messages).
private_dir() {
  local dir what=$2
  [ -n "${1:-}" ] || fail "no $what given"
  [ -d "$1" ] || fail "$what '$1' does not exist"
  dir=$(cd "$1" && pwd -P)
  local owner_and_mode
  owner_and_mode=$(stat -c '%u 0%a' "$dir")
  [ "${owner_and_mode% *}" = "$EUID" ] || fail "$what '$dir' belongs to another user"
  (( (${owner_and_mode#* } & 022) == 0 )) || fail "$what '$dir' is writable by group or others"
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

# True for a device id the hub takes. The rule is the build's (cmake/device_id.cmake), written
# next to the plugin: device_id_pattern, and device_id_rule to tell it.
is_device_id() {
  if [ -z "${device_id_pattern:-}" ]; then
    [ -f "$hubsim_build/device_id.sh" ] ||
      fail "'$hubsim_build/device_id.sh' not found (build the hubsim_auth target or set HUBSIM_PLUGIN)"
    source "$hubsim_build/device_id.sh"
  fi
  # Ranges as in ASCII, whatever the user's locale.
  local LC_ALL=C
  [[ "$1" =~ $device_id_pattern ]]
}

# The words every script refuses a device with that is not in the registry.
not_registered() {
  fail "no device '$1' is registered"
}

# Refuses a device id the hub would not take.
check_device_id() {
  is_device_id "$1" || fail "'$1' is not a valid device id"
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
# environment ($ENV in the filter), never through them. A filter refuses a change in the script's
# own words with `refuse("...")` (the script's name is put first, exit status 1), under the lock,
# so that what it looked at cannot change before the registry is written.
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
    local status=0
    jq "$@" --arg script "${0##*/}" "def refuse(why): \"\\(\$script): \\(why)\\n\" | halt_error(1); $filter" \
      "$registry" > "$registry.new" || status=$?
    if [ "$status" -ne 0 ]; then
      rm -f "$registry.new"
      [ "$status" -eq 1 ] && exit 1  # refused: the filter has said why
      fail "cannot update $registry"
    fi
    mv -f "$registry.new" "$registry"
  ) 9> "$state/registry.lock"
}

# True when the process of a pid file is alive and is the program named in the second argument.
pid_alive() {
  local pid stat
  [ -f "$1" ] || return 1
  pid=$(cat "$1")
  [[ "$pid" =~ ^[0-9]+$ ]] || return 1
  [ "$(cat "/proc/$pid/comm" 2>/dev/null)" = "$2" ] || return 1
  # One that has ended but is not yet reaped by its parent (a zombie) runs no more: a broker killed
  # a moment ago must not keep the next start from starting.
  read -r stat 2>/dev/null <"/proc/$pid/stat" || return 1
  stat=${stat##*) }
  [ "${stat%% *}" != Z ]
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

# ---- The hub's addresses and names (start.sh --listen and --host) ----
# They go into the broker's configuration and the certificate's extension file, so they are taken
# only in the strict forms below: no blank, comma, line end or anything else that could end a
# value there.

# True for an IPv4 address in dotted decimal: four numbers 0 to 255, no leading zeros.
is_ipv4() {
  local LC_ALL=C octet='(25[0-5]|2[0-4][0-9]|1[0-9][0-9]|[1-9]?[0-9])'
  [[ "$1" =~ ^($octet\.){3}$octet$ ]]
}

# An IPv6 address in its text form (RFC 4291: eight groups of 1 to 4 hex digits, one "::" for a
# run of zero groups, a dotted IPv4 address in place of the last two; no zone) as 32 lower-case hex
# digits, the form of /proc/net/if_inet6, into the variable `ipv6`. False for any other text.
ipv6_digits() {
  local LC_ALL=C text=${1,,} head tail group digits= missing
  local -a head_groups=() tail_groups=()
  ipv6=
  [[ "$text" =~ ^[0-9a-f:.]{2,45}$ && "$text" == *:* && "$text" != *::*::* ]] || return 1
  if [[ "$text" == *.* ]]; then
    local dotted=${text##*:} a b c d
    is_ipv4 "$dotted" || return 1
    IFS=. read -r a b c d <<< "$dotted"
    text=${text%:*}:$(printf '%x:%x' $((a * 256 + b)) $((c * 256 + d)))
  fi
  local groups='^[0-9a-f]{1,4}(:[0-9a-f]{1,4})*$'
  if [[ "$text" == *::* ]]; then
    head=${text%%::*} tail=${text#*::}
    [ -z "$head" ] || [[ "$head" =~ $groups ]] || return 1
    [ -z "$tail" ] || [[ "$tail" =~ $groups ]] || return 1
    [ -z "$head" ] || IFS=: read -ra head_groups <<< "$head"
    [ -z "$tail" ] || IFS=: read -ra tail_groups <<< "$tail"
    missing=$((8 - ${#head_groups[@]} - ${#tail_groups[@]}))
    ((missing >= 1)) || return 1
  else
    [[ "$text" =~ $groups ]] || return 1
    IFS=: read -ra head_groups <<< "$text"
    [ ${#head_groups[@]} -eq 8 ] || return 1
    missing=0
  fi
  for group in "${head_groups[@]}"; do digits+=$(printf '%04x' "0x$group"); done
  while ((missing-- > 0)); do digits+=0000; done
  for group in "${tail_groups[@]}"; do digits+=$(printf '%04x' "0x$group"); done
  ipv6=$digits
}

# True for a DNS name: labels of letters, digits and inner hyphens (1 to 63 characters each, 253
# in all) joined by dots, the last not all digits (so that no mistyped IPv4 address passes).
is_dns_name() {
  local LC_ALL=C label='[a-zA-Z0-9]([a-zA-Z0-9-]{0,61}[a-zA-Z0-9])?'
  [ ${#1} -le 253 ] && [[ "$1" =~ ^($label\.)*$label$ ]] && [[ ! "${1##*.}" =~ ^[0-9]+$ ]]
}

# Why a --listen value is not an address (empty when it is one). Sets `ipv6` for an IPv6 address.
listen_problem() {
  ipv6=
  is_ipv4 "$1" || ipv6_digits "$1" || { echo "'$1' is not an IPv4 or IPv6 address (such as 192.168.1.10, 0.0.0.0 or ::)"; return; }
}

# Why a --host value is not a name of the hub (empty when it is one).
host_problem() {
  local ipv6
  is_ipv4 "$1" || ipv6_digits "$1" || is_dns_name "$1" ||
    echo "'$1' is neither a DNS name (letters, digits, hyphens and dots) nor an IP address"
}

# The options kept for a state folder's hub (start.sh writes them there, at every start that
# succeeded): STATE_DIR/hub-options, a private file of lines "listen ADDRESS", "host NAME" and
# "telemetry-limit N" (and comments, "#" first). read_hub_options STATE_DIR sets the arrays
# kept_listen and kept_hosts and kept_telemetry_limit (empty when none is kept). A folder without
# the file keeps nothing; a file that is not of this form is a failure, never half taken.
read_hub_options() {
  local file=$1/hub-options line number=0 key value problem
  kept_listen=() kept_hosts=() kept_telemetry_limit=
  no_links "$file"
  [ -e "$file" ] || return 0
  [ -f "$file" ] && [ -r "$file" ] || fail "$file is not a readable file"
  while IFS= read -r line || [ -n "$line" ]; do
    number=$((number + 1))
    [ -n "$line" ] && [[ "$line" != "#"* ]] || continue
    key=${line%% *} value=${line#* }
    [[ "$line" == *" "* && -n "$value" ]] || fail "$file:$number: not 'listen ADDRESS', 'host NAME' or 'telemetry-limit N': $line"
    case $key in
      listen)
        problem=$(listen_problem "$value")
        [ -z "$problem" ] || fail "$file:$number: $problem"
        kept_listen+=("$value") ;;
      host)
        problem=$(host_problem "$value")
        [ -z "$problem" ] || fail "$file:$number: $problem"
        kept_hosts+=("$value") ;;
      telemetry-limit)
        is_telemetry_limit "$value" || fail "$file:$number: the telemetry limit must be 1 to 100000, not '$value'"
        [ -z "$kept_telemetry_limit" ] || fail "$file:$number: a second telemetry limit"
        kept_telemetry_limit=$value ;;
      *) fail "$file:$number: not 'listen ADDRESS', 'host NAME' or 'telemetry-limit N': $line" ;;
    esac
  done < "$file"
}

# True for a telemetry limit start.sh takes: messages a second per device, 1 to 100000.
is_telemetry_limit() {
  local LC_ALL=C
  [[ "$1" =~ ^[1-9][0-9]{0,5}$ ]] && [ "$1" -le 100000 ]
}

# The name devices give the hub (their connection strings' HostName): the first kept --host name,
# else localhost. Into the variable `hub_host_name`.
set_hub_host_name() {
  read_hub_options "$1"
  hub_host_name=${kept_hosts[0]:-localhost}
}

# This machine's addresses (those of its network namespace, as the kernel has them): machine_ipv4
# (dotted) and machine_ipv6 (32 hex digits each, the form of /proc/net/if_inet6).
machine_addresses() {
  machine_ipv4=() machine_ipv6=()
  local line address= rest
  if [ -r /proc/net/fib_trie ]; then
    # Each address of the machine is a leaf "|-- A" followed by "/32 host LOCAL".
    while read -r line; do
      case $line in
        "|-- "*) address=${line#"|-- "} ;;
        "/32 host LOCAL") [[ " ${machine_ipv4[*]} " == *" $address "* ]] || machine_ipv4+=("$address") ;;
      esac
    done < /proc/net/fib_trie
  fi
  if [ -r /proc/net/if_inet6 ]; then
    while read -r address rest; do machine_ipv6+=("$address"); done < /proc/net/if_inet6
  fi
}

# The listeners of the hub (start.sh) or of its view (view.sh): both loopback addresses
# (hub_addresses), and each address asked for, which must be one of this machine's. A wildcard
# takes the place of its family's loopback address and of every other address of that family:
# Linux lets no other socket listen on a port the wildcard listens on.
#   sort_listeners FROM ADDRESS...
# sets `listeners` (IPv4 first), `listen_addresses` (those given, each once, in their order),
# ipv4_wildcard and ipv6_any (true or false), ipv4_extra and ipv6_extra (the addresses beyond the
# loopback, a wildcard's family's too), ipv6_loopback and ipv6_wildcard (as 32 hex digits). A failure
# names FROM, where the addresses came from, unless it is empty.
sort_listeners() {
  local from=${1:+ ($1)} address key seen=" "
  shift
  machine_addresses
  ipv6_loopback=00000000000000000000000000000001 ipv6_wildcard=00000000000000000000000000000000
  listen_addresses=() ipv4_wildcard=false ipv6_any=false ipv4_extra=() ipv6_extra=()
  for address in "$@"; do
    ipv6=
    is_ipv4 "$address" || ipv6_digits "$address" || fail "'$address' is not an IPv4 or IPv6 address$from"
    key=${ipv6:-$address}
    [[ "$seen" != *" $key "* ]] || continue
    seen+="$key " listen_addresses+=("$address")
    if [ -z "$ipv6" ]; then
      if [ "$address" = 0.0.0.0 ]; then
        ipv4_wildcard=true
      elif [[ " ${machine_ipv4[*]} " != *" $address "* ]]; then
        fail "$address is not an IPv4 address of this machine$from"
      elif [ "$address" != 127.0.0.1 ]; then
        ipv4_extra+=("$address")
      fi
    elif [ "$ipv6" = "$ipv6_wildcard" ]; then
      [[ " ${machine_ipv6[*]} " == *" $ipv6_loopback "* ]] || fail "this machine has no IPv6 to listen on with '$address'"
      ipv6_any=true
    elif [[ "$ipv6" == fe[89ab]* ]]; then
      fail "$address is a link-local address, which needs an interface named with it: give another address or ::$from"
    elif [[ " ${machine_ipv6[*]} " != *" $ipv6 "* ]]; then
      fail "$address is not an IPv6 address of this machine$from"
    elif [ "$ipv6" != "$ipv6_loopback" ]; then
      ipv6_extra+=("$address")
    fi
  done
  if $ipv4_wildcard; then listeners=(0.0.0.0); else listeners=(127.0.0.1 "${ipv4_extra[@]}"); fi
  if $ipv6_any; then
    listeners+=(::)
  elif [[ " ${hub_addresses[*]} " == *" ::1 "* ]]; then
    listeners+=(::1 "${ipv6_extra[@]}")
  else
    listeners+=("${ipv6_extra[@]}")
  fi
}

# 32 hex digits as an IPv6 address's text (eight groups of four).
ipv6_text() {
  local digits=$1 text= i
  for ((i = 0; i < 32; i += 4)); do text+=${text:+:}${digits:i:4}; done
  printf '%s\n' "$text"
}

# A key and a certificate from the state folder's lasting CA (ca.key, ca.crt), for the hub's
# listeners (start.sh) and the view's (view.sh). Run in the state folder: sign_certificate NAME
# WHAT SAN makes NAME.key (private) and NAME.crt, valid a year, for the subjectAltName SAN
# ("DNS:localhost,IP:127.0.0.1,..."); WHAT names them in the messages, openssl's own go to
# openssl.log.
sign_certificate() {
  local name=$1 what=$2 san=$3
  no_links "$name.key" "$name.csr" "$name.crt" "$name.ext"
  rm -f "$name.key" "$name.csr" "$name.crt"
  openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout "$name.key" -out "$name.csr" \
    -subj "/CN=localhost" 2>>openssl.log || fail "cannot make the $what key (see $PWD/openssl.log)"
  printf '%s\n' "subjectAltName=$san" "basicConstraints=critical,CA:FALSE" "keyUsage=critical,digitalSignature" \
    "extendedKeyUsage=serverAuth" "subjectKeyIdentifier=hash" "authorityKeyIdentifier=keyid" > "$name.ext"
  openssl x509 -req -in "$name.csr" -CA ca.crt -CAkey ca.key -set_serial "0x$(openssl rand -hex 8)" -days 365 \
    -extfile "$name.ext" -out "$name.crt" 2>>openssl.log || fail "cannot sign the $what certificate (see $PWD/openssl.log)"
  rm -f "$name.csr" "$name.ext"
}
