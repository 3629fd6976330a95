#!/usr/bin/env bash
# Starts the local hub of one state folder.
usage="usage: hubsim/start.sh [--c2d-limit N] [--telemetry-limit N] [--listen ADDRESS]... [--host NAME]...
                       [--loopback-only] STATE_DIR

Starts the Mosquitto broker with the hubsim authentication plugin, TLS on port 8883 of 127.0.0.1
and ::1 (and of each --listen ADDRESS), waits until it accepts connections and prints
'CA file: STATE_DIR/ca.crt' and, on the next line, 'CA fingerprint (SHA-256): XX:XX:...'.
Devices trust the hub with that file (SSL_CERT_FILE=STATE_DIR/ca.crt); the fingerprint tells a
copy of it from another CA's.

STATE_DIR keeps a CA of its own (ca.key, private, and ca.crt, valid 10 years), made at its first
start and reused at every later one, so that a device that trusts its ca.crt trusts every later
start; a folder that has a ca.crt but no ca.key gets a new CA. Each start makes a fresh server
certificate from it for localhost, 127.0.0.1, ::1 and every --host NAME, writes the broker
configuration and (if none exists) an empty device registry.

--listen ADDRESS    also listen on port 8883 of ADDRESS, an IPv4 or IPv6 address of this machine;
                    0.0.0.0 (::) listens on all its IPv4 (IPv6) addresses, in place of
                    127.0.0.1 (::1)
--host NAME         a name devices reach the hub by (a DNS name or an IP address): the server
                    certificate carries it, and logins may give it beside localhost; the first
                    NAME is the HostName that add-device.sh and add-class.sh print
--telemetry-limit N a device that sends more than N telemetry messages in a second is cut off
                    (1 to 100000, default 100)
--loopback-only     drop the kept --listen addresses and --host names: loopback only, named
                    localhost (the kept telemetry limit stays)
--c2d-limit N       a device has at most N cloud-to-device messages sent or waiting within their
                    hour of life (1 to 10000, default 50); the hub refuses more with 403
--service-port N    the service REST API (HTTPS, the server certificate's names) listens on port N
                    of each listener's address (1 to 65535), not on 443 (or 8443 where 443 cannot
                    be bound); a port that cannot be bound fails the start. Its address is printed
                    after the CA lines ('Service API: https://NAME:PORT'); its keys are
                    hubsim/service-connection.sh's

--listen, --host and --telemetry-limit are kept in STATE_DIR/hub-options once the hub has started
and hold for every later start: those given replace the kept ones of their kind (--listen all
the kept addresses, --host all the kept names). --c2d-limit is not kept.

STATE_DIR is created (mode 0700) when missing; an existing one must belong to you and be writable
by nobody else, and none of the hub's files in it may be a symbolic link.

The plugin is taken from \$HUBSIM_PLUGIN, by default build/release/hubsim/hubsim_auth.so in the
repository (build it with: cmake --build build/release --target hubsim_auth).
The broker runs as the user who starts it (also root), so that only that user needs to read the
state folder, whose files (the keys, the passwords) stay private.

So that one machine on the room's network cannot keep the devices out, the broker gets all the
open files the system allows it (the soft limit raised to the hard one) and refuses a connection
past its limit cleanly (max_connections: the files left after a reserve, shared among its
listeners), and the plugin refuses a device login from an address beyond the loopback that
already holds 64 connections. STATE_DIR/connections-by-address counts the connections each
address opened (hubsim/class-status.sh --connections shows them)."
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"

# A value that is not of its option's form: what is wrong, then the usage.
bad_value() {
  echo "$(basename "$0"): $1" >&2
  echo "$usage" >&2
  exit 2
}

c2d_limit=50 service_port=
given_listen=() given_hosts=() given_telemetry_limit= loopback_only=false
while [ $# -gt 1 ]; do
  case $1 in
    --c2d-limit)
      [[ "${2:-}" =~ ^[1-9][0-9]{0,4}$ ]] && [ "$2" -le 10000 ] || { echo "$usage" >&2; exit 2; }
      c2d_limit=$2
      shift 2 ;;
    --telemetry-limit)
      is_telemetry_limit "$2" || bad_value "--telemetry-limit: must be 1 to 100000, not '$2'"
      given_telemetry_limit=$2
      shift 2 ;;
    --listen)
      problem=$(listen_problem "$2")
      [ -z "$problem" ] || bad_value "--listen: $problem"
      given_listen+=("$2")
      shift 2 ;;
    --host)
      problem=$(host_problem "$2")
      [ -z "$problem" ] || bad_value "--host: $problem"
      given_hosts+=("$2")
      shift 2 ;;
    --loopback-only)
      loopback_only=true
      shift ;;
    --service-port)
      [[ "$2" =~ ^[1-9][0-9]{0,4}$ ]] && [ "$2" -le 65535 ] || bad_value "--service-port: must be 1 to 65535, not '$2'"
      service_port=$2
      shift 2 ;;
    *) break ;;
  esac
done
[ $# -eq 1 ] && [[ "$1" != -* ]] || { echo "$usage" >&2; exit 2; }
if $loopback_only && ((${#given_listen[@]} + ${#given_hosts[@]} > 0)); then
  bad_value "--loopback-only drops the addresses and names that --listen and --host would give"
fi
mkdir -p "$1" || fail "cannot create state folder '$1'"
state=$(state_dir "$1")
plugin=$hubsim_plugin
[ -f "$plugin" ] || fail "plugin '$plugin' not found (build the hubsim_auth target or set HUBSIM_PLUGIN)"
plugin=$(cd "$(dirname "$plugin")" && pwd)/$(basename "$plugin")
log_writer=${plugin%/*}/hubsim-log
[ -x "$log_writer" ] || fail "'$log_writer' not found (build the hubsim_auth target)"
command -v mosquitto >/dev/null || fail "mosquitto is not installed (Debian package mosquitto)"
command -v openssl >/dev/null || fail "openssl is not installed (Debian package openssl)"
cd "$state"
no_links ca.key ca.key.new ca.crt ca.crt.new server.key server.csr server.crt server.ext openssl.log registry.json \
  registry.json.new registry.lock monitor.password owner.password mosquitto.conf broker.log broker.log.1 broker.out \
  broker.pid broker-log.pid hub-options hub-options.new twins c2d connections-by-address connections-by-address.new login-failures \
  service-api.pid service-api.out service-policies.json records
pid_alive broker.pid mosquitto && fail "the hub of '$state' is already running"

# The options in force: those given, else those kept from the last start (hub-options).
read_hub_options "$state"
listen=("${kept_listen[@]}") hosts=("${kept_hosts[@]}") telemetry_limit=$kept_telemetry_limit
listen_from="kept in $state/hub-options; --listen or --loopback-only replaces it"
if $loopback_only; then listen=() hosts=(); fi
if ((${#given_listen[@]} > 0)); then listen=("${given_listen[@]}") listen_from="--listen"; fi
if ((${#given_hosts[@]} > 0)); then hosts=("${given_hosts[@]}"); fi
if [ -n "$given_telemetry_limit" ]; then telemetry_limit=$given_telemetry_limit; fi

# Listeners (sort_listeners): the loopback's, and those asked for, a wildcard in place of its family's.
sort_listeners "$listen_from" "${listen[@]}"
keep_listen=("${listen_addresses[@]}")
# Where each listener's port must be free: at its address, or at every address a wildcard takes.
declare -A must_be_free=()
if $ipv4_wildcard; then must_be_free[0.0.0.0]="${machine_ipv4[*]}"; fi
if $ipv6_any; then
  for digits in "${machine_ipv6[@]}"; do
    [[ "$digits" == fe[89ab]* ]] || must_be_free[::]+="$(ipv6_text "$digits") "
  done
fi
# Names: localhost, 127.0.0.1 and ::1 always, and each one asked for (checked when given or read), an
# IP address as such.
san="DNS:localhost,IP:127.0.0.1,IP:::1" host_names=localhost keep_hosts=() seen=" "
for name in "${hosts[@]}"; do
  ipv6=
  type=DNS key=$name
  if is_ipv4 "$name"; then
    type=IP
  elif ipv6_digits "$name"; then
    type=IP key=$ipv6
  fi
  [[ "$seen" != *" $key "* ]] || continue
  seen+="$key " keep_hosts+=("$name")
  [ "$name" = localhost ] || host_names+=",$name"
  case $type:$key in
    DNS:localhost | IP:127.0.0.1 | IP:$ipv6_loopback) ;;
    *) san+=",$type:$name" ;;
  esac
done

# What this start keeps for the next ones, written now (so that a failure to write it comes
# before the broker starts) and put in place once the hub runs.
trap 'rm -f "$state/hub-options.new"' EXIT
{
  echo "# The options of this state folder's hub, kept by hubsim/start.sh (see its --help)."
  for address in "${keep_listen[@]}"; do echo "listen $address"; done
  for name in "${keep_hosts[@]}"; do echo "host $name"; done
  [ -z "$telemetry_limit" ] || echo "telemetry-limit $telemetry_limit"
} > hub-options.new || fail "cannot write $state/hub-options.new"
keeps=$((${#keep_listen[@]} + ${#keep_hosts[@]}))
[ -z "$telemetry_limit" ] || keeps=$((keeps + 1))

# The CA lasts (ca.key private, ca.crt public, valid 10 years): devices that trust its ca.crt trust
# every later start. Made when the folder has none, or a ca.crt without its key (a folder of a
# hub that made a CA for each run).
: > openssl.log
if [ ! -f ca.key ] || [ ! -f ca.crt ]; then
  rm -f ca.key.new ca.crt.new
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout ca.key.new -out ca.crt.new -days 3650 \
    -subj "/CN=hubsim CA $(date -u +%Y-%m-%dT%H:%M:%SZ)" -addext "basicConstraints=critical,CA:TRUE" \
    -addext "keyUsage=critical,keyCertSign,cRLSign" 2>>openssl.log || fail "cannot make the CA (see $state/openssl.log)"
  chmod 644 ca.crt.new
  # In this order: a start cut short leaves no key beside a certificate that is not its own.
  rm -f ca.key
  mv -f ca.crt.new ca.crt
  mv -f ca.key.new ca.key
else
  ca_key_public=$(openssl pkey -in ca.key -pubout 2>>openssl.log) &&
    ca_public=$(openssl x509 -in ca.crt -noout -pubkey 2>>openssl.log) && [ "$ca_key_public" = "$ca_public" ] ||
    fail "$state/ca.key is not the key of $state/ca.crt (see $state/openssl.log); remove both for a new CA, which every device must then trust"
  openssl x509 -in ca.crt -noout -checkend 86400 >/dev/null 2>>openssl.log ||
    fail "the CA $state/ca.crt expires within a day; remove ca.crt and ca.key for a new CA, which every device must then trust"
  # Private whatever mode an earlier copy had: a copy (mode 0600) renamed over it.
  if [ "$(stat -c %a ca.key)" != 600 ]; then
    cat ca.key > ca.key.new && mv -f ca.key.new ca.key || fail "cannot rewrite $state/ca.key"
  fi
fi
ca_fingerprint=$(openssl x509 -in ca.crt -noout -fingerprint -sha256 2>>openssl.log) ||
  fail "cannot read the CA's fingerprint (see $state/openssl.log)"
ca_fingerprint=${ca_fingerprint#*=}

# The port, free at every address a listener takes.
for listener in "${listeners[@]}"; do
  for address in ${must_be_free[$listener]:-$listener}; do
    port_open "$address" && fail "port $hub_port on $address is already in use (another hub running?)"
  done
done

# A server key and certificate of this start's own, for the names in force.
sign_certificate server server "$san"

# The registry holds every device's key: private whatever mode an earlier one had (a copy, mode
# 0600, renamed over it, under the scripts' lock).
(
  flock 9
  if [ -f registry.json ]; then
    cat registry.json > registry.json.new && mv -f registry.json.new registry.json || fail "cannot rewrite registry.json"
  else
    echo '{"devices": {}}' > registry.json.new && mv -f registry.json.new registry.json || fail "cannot write registry.json"
  fi
) 9> registry.lock
write_secret monitor.password
# The scripts' identity (send-c2d.sh, invoke-method.sh, ...): its password is made per run too.
write_secret owner.password
# Device twins, the cloud-to-device messages not yet sent and each device's record (what
# class-status.sh shows of it) outlive the hub: kept here from run to run.
mkdir -p twins c2d records

# Every open file the system allows: each connection holds one, and a broker out of them can take
# no honest device either. Its connection limit leaves room for its own files (listeners, the log,
# twins, messages kept) and is per listener, so the files are shared among them: the broker then
# refuses a connection past its limit at once instead of failing to accept it.
hard_files=$(ulimit -Hn)
[ "$hard_files" != unlimited ] || hard_files=$(cat /proc/sys/fs/nr_open)
ulimit -Sn "$hard_files" || fail "cannot raise the open-file limit to $hard_files"
open_files=$(ulimit -Sn)
reserved_files=128
max_connections=$(((open_files - reserved_files) / ${#listeners[@]}))
((max_connections >= 1)) || fail "the open-file limit ($open_files) leaves no room for connections (ulimit -Hn)"

cat > mosquitto.conf <<CONF
# Written by hubsim/start.sh for this state folder.
per_listener_settings false
allow_anonymous false
persistence false
# Small packets (CONNACK, PUBACK) go out at once instead of waiting for the client's acknowledgement.
set_tcp_nodelay true
user $(id -un)
# Through hubsim-log (standard error is not buffered), which keeps the log's size bounded whatever devices do.
log_dest stderr
log_type error
log_type warning
log_type notice
log_type information
connection_messages true

# The cloud hub cuts a message over 256 KB (the plugin checks that); a packet far beyond it is
# refused before it is read whole.
max_packet_size 393216
# More than the hub lets a device have outstanding (its cloud-to-device messages), so that the
# broker never drops one of them.
max_queued_messages $((c2d_limit + 1000))
$(for address in "${listeners[@]}"; do
  printf '%s\n' "" "listener $hub_port $address" "protocol mqtt" "certfile $state/server.crt" \
    "keyfile $state/server.key" "tls_version tlsv1.2" "max_qos 1" "max_connections $max_connections"
done)

plugin $plugin
plugin_opt_registry $state/registry.json
plugin_opt_monitor_password_file $state/monitor.password
plugin_opt_monitor_user $monitor_user
plugin_opt_owner_password_file $state/owner.password
plugin_opt_owner_user $owner_user
plugin_opt_twins $state/twins
plugin_opt_c2d $state/c2d
plugin_opt_records $state/records
plugin_opt_c2d_limit $c2d_limit
plugin_opt_hostname $host_names
plugin_opt_telemetry_limit ${telemetry_limit:-100}
plugin_opt_connections_per_address 64
CONF

# The service REST API beside the broker, on the broker's addresses with its certificate: on the
# given port, else 443, else 8443 (where an ordinary user may not bind 443). Sets service_line, the
# line start.sh prints; fails (the broker stopped) when it cannot listen where it must.
start_service_api() {
  [ -x "$hubsim_service_api" ] || fail "'$hubsim_service_api' not found (build the hubsim_auth target)"
  local ports=("${service_port:-443}") port listen_options=() host_options=() name
  [ -n "$service_port" ] || ports+=(8443)
  # One left by a hub whose broker was killed holds the port and speaks for a hub that is gone.
  # (It removes its pid file as it ends, perhaps while this looks: the pid is read once.)
  local old stat
  if pid_alive service-api.pid hubsim-service- 2>/dev/null && old=$(cat service-api.pid 2>/dev/null); then
    kill "$old" 2>/dev/null || true
    for _ in $(seq 50); do
      read -r stat 2>/dev/null <"/proc/$old/stat" || break
      stat=${stat##*) }
      [ "${stat%% *}" != Z ] || break
      sleep 0.1
    done
  fi
  for address in "${listeners[@]}"; do listen_options+=(--listen "$address"); done
  for name in "${keep_hosts[@]}"; do host_options+=(--host "$name"); done
  for port in "${ports[@]}"; do
    rm -f service-api.pid
    "$hubsim_service_api" --state "$state" --owner "$owner_user" --hub-port "$hub_port" --port "$port" \
      --cert "$state/server.crt" --key "$state/server.key" "${host_options[@]}" "${listen_options[@]}" \
      > service-api.out 2>&1 < /dev/null &
    local api=$!
    for _ in $(seq 100); do
      grep -qx listening service-api.out 2>/dev/null && break
      kill -0 "$api" 2>/dev/null || break
      sleep 0.1
    done
    if grep -qx listening service-api.out 2>/dev/null; then
      local url_host=${keep_hosts[0]:-localhost}
      [[ "$url_host" != *:* ]] || url_host="[$url_host]"
      service_line="Service API: https://$url_host:$port"
      if [ "$port" = 8443 ] && [ -z "$service_port" ]; then
        service_line+=" (port 443 needs root, setcap cap_net_bind_service=+ep on $hubsim_service_api, or sysctl net.ipv4.ip_unprivileged_port_start=443)"
      elif [ "$port" != 443 ]; then
        service_line+=" (HostName=$url_host:$port)"
      fi
      return 0
    fi
    kill "$api" 2>/dev/null || true
    wait "$api" 2>/dev/null || true
  done
  kill "$(cat broker.pid)" 2>/dev/null || true
  fail "the service API cannot listen on port ${ports[-1]}: $(tail -n 2 service-api.out | tr '\n' ' ')"
}

# The last start's log is kept as the writer keeps a log that reached its cap: moved aside to
# broker.log.1 (over an older one), so that the disk holds the same two files at most.
if [ -s broker.log ]; then
  mv -f broker.log broker.log.1 || fail "cannot move $state/broker.log aside"
fi
: > broker.log
rm -f connections-by-address
: > broker.out
# The writer holds none of this script's output open: whoever waits for the script's end is not
# kept waiting for the hub's.
# login-failures is kept from start to start: last week's students who never logged in stay listed.
exec 3> >(exec "$log_writer" "$state/broker.log" "$state/connections-by-address" "$state/login-failures" \
  > /dev/null 2>> broker.out)
echo "$!" > broker-log.pid
mosquitto -c "$state/mosquitto.conf" 2>&3 3>&- >> broker.out < /dev/null &
broker=$!
exec 3>&-
echo "$broker" > broker.pid
for _ in $(seq 100); do
  # The broker is this script's own child, alive until it ends. (Its name may still be this
  # script's for a moment, until it has started mosquitto.)
  kill -0 "$broker" 2>/dev/null || fail "the broker stopped: $(tail -n 3 broker.out broker.log 2>/dev/null | tr '\n' ' ')"
  # The broker logs that it runs once every listener is open. (Knocking at the port instead would
  # leave a broken TLS handshake in its log.)
  if grep -q '^[0-9]*: mosquitto version .* running$' broker.log 2>/dev/null; then
    start_service_api
    if ((keeps > 0)); then
      mv -f hub-options.new hub-options || fail "cannot write $state/hub-options"
    else
      rm -f hub-options
    fi
    echo "CA file: $state/ca.crt"
    echo "CA fingerprint (SHA-256): $ca_fingerprint"
    echo "$service_line"
    # What the teacher hands out and reads out: where devices reach the hub, and by which names.
    for address in "${listeners[@]}"; do
      shown=$address
      [[ "$address" != *:* ]] || shown="[$address]"
      every=
      case $address in
        0.0.0.0) every=" (every IPv4 address: ${machine_ipv4[*]})" ;;
        ::) every=" (every IPv6 address: ${must_be_free[::]% })" ;;
      esac
      echo "Listening: $shown:$hub_port$every"
    done
    echo "Host names: ${host_names//,/, }"
    echo "HostName in the connection files: ${keep_hosts[0]:-localhost}"
    exit 0
  fi
  sleep 0.1
done
kill "$(cat broker.pid)" 2>/dev/null || true
fail "the broker did not accept connections within 10 seconds (see $state/broker.log)"
