#!/usr/bin/env bash
# Starts the local hub of one state folder.
usage="usage: hubsim/start.sh [--c2d-limit N] STATE_DIR

Makes a fresh CA and a server certificate for localhost, 127.0.0.1 and ::1 in STATE_DIR, writes
the broker configuration and (if none exists) an empty device registry, starts the Mosquitto
broker with TLS on 127.0.0.1:8883 and [::1]:8883 and the hubsim authentication plugin, waits until
it accepts connections and prints 'CA file: STATE_DIR/ca.crt'. Clients trust the hub with
SSL_CERT_FILE=STATE_DIR/ca.crt.

--c2d-limit N: a device has at most N cloud-to-device messages sent or waiting within their hour
of life (1 to 10000, default 50); the hub refuses more with 403.

STATE_DIR is created (mode 0700) when missing; an existing one must belong to you and be writable
by nobody else, and none of the hub's files in it may be a symbolic link.

The plugin is taken from \$HUBSIM_PLUGIN, by default build/release/hubsim/hubsim_auth.so in the
repository (build it with: cmake --build build/release --target hubsim_auth).
The broker runs as the user who starts it (also root), so that only that user needs to read the
state folder, whose files (the server key, the monitor password) stay private."
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"

c2d_limit=50
while [ $# -gt 1 ]; do
  case $1 in
    --c2d-limit)
      [[ "${2:-}" =~ ^[1-9][0-9]{0,4}$ ]] && [ "$2" -le 10000 ] || { echo "$usage" >&2; exit 2; }
      c2d_limit=$2
      shift 2 ;;
    *) break ;;
  esac
done
[ $# -eq 1 ] && [[ "$1" != -* ]] || { echo "$usage" >&2; exit 2; }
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
no_links ca.key ca.crt server.key server.csr server.crt server.ext openssl.log registry.json registry.json.new \
  registry.lock monitor.password owner.password mosquitto.conf broker.log broker.log.1 broker.out broker.pid \
  broker-log.pid twins c2d
pid_alive broker.pid mosquitto && fail "the hub of '$state' is already running"
for address in "${hub_addresses[@]}"; do
  port_open "$address" && fail "port $hub_port on $address is already in use (another hub running?)"
done

# Certificates: a CA made for this run only; its key is deleted once the server certificate is signed.
rm -f ca.key ca.crt server.key server.csr server.crt
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout ca.key -out ca.crt -days 2 \
  -subj "/CN=hubsim local CA $(date +%s)" -addext "basicConstraints=critical,CA:TRUE" \
  -addext "keyUsage=critical,keyCertSign,cRLSign" 2>openssl.log || fail "cannot make the CA (see $state/openssl.log)"
openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout server.key -out server.csr \
  -subj "/CN=localhost" 2>>openssl.log || fail "cannot make the server key (see $state/openssl.log)"
printf '%s\n' "subjectAltName=DNS:localhost,IP:127.0.0.1,IP:::1" "basicConstraints=critical,CA:FALSE" \
  "keyUsage=critical,digitalSignature" "extendedKeyUsage=serverAuth" > server.ext
openssl x509 -req -in server.csr -CA ca.crt -CAkey ca.key -set_serial "0x$(openssl rand -hex 8)" -days 2 \
  -extfile server.ext -out server.crt 2>>openssl.log || fail "cannot sign the server certificate (see $state/openssl.log)"
rm -f ca.key server.csr server.ext
chmod 644 ca.crt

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
# Device twins and the cloud-to-device messages not yet sent outlive the hub: kept here from run to run.
mkdir -p twins c2d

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
$(for address in "${hub_addresses[@]}"; do
  printf '%s\n' "" "listener $hub_port $address" "protocol mqtt" "certfile $state/server.crt" \
    "keyfile $state/server.key" "tls_version tlsv1.2" "max_qos 1"
done)

plugin $plugin
plugin_opt_registry $state/registry.json
plugin_opt_monitor_password_file $state/monitor.password
plugin_opt_monitor_user $monitor_user
plugin_opt_owner_password_file $state/owner.password
plugin_opt_owner_user $owner_user
plugin_opt_twins $state/twins
plugin_opt_c2d $state/c2d
plugin_opt_c2d_limit $c2d_limit
plugin_opt_hostname localhost
CONF

: > broker.log
rm -f broker.log.1
: > broker.out
# The writer holds none of this script's output open: whoever waits for the script's end is not
# kept waiting for the hub's.
exec 3> >(exec "$log_writer" "$state/broker.log" > /dev/null 2>> broker.out)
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
    echo "CA file: $state/ca.crt"
    exit 0
  fi
  sleep 0.1
done
kill "$(cat broker.pid)" 2>/dev/null || true
fail "the broker did not accept connections within 10 seconds (see $state/broker.log)"
