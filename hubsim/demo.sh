#!/usr/bin/env bash
# Runs skypost against the local hub and shows what the hub receives, or against the hub named
# by IOTHUB_DEVICE_CONNECTION_STRING when that is set.
usage="usage: hubsim/demo.sh SKYPOST_BINARY

Without IOTHUB_DEVICE_CONNECTION_STRING: starts the local hub in a temporary state folder,
registers the device 'skypost-demo', runs SKYPOST_BINARY against it and prints every message
the hub receives on lines starting with 'hub> '. The hub stops after the closing key press (or
Ctrl-C). The hub's plugin is \$HUBSIM_PLUGIN, else hubsim/hubsim_auth.so of the build folder that
holds SKYPOST_BINARY (<build>/bin/skypost), else build/release/hubsim/hubsim_auth.so.
With IOTHUB_DEVICE_CONNECTION_STRING set: just runs SKYPOST_BINARY, which connects to that hub."
set -euo pipefail
[ $# -eq 1 ] && [ "$1" != "-h" ] && [ "$1" != "--help" ] || { echo "$usage" >&2; exit 2; }
hubsim_dir=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
skypost=$1
[ -x "$skypost" ] || { echo "demo.sh: '$skypost' is not a built program (build the skypost target first)" >&2; exit 1; }

if [ -n "${IOTHUB_DEVICE_CONNECTION_STRING:-}" ]; then
  exec "$skypost"
fi

if [ -z "${HUBSIM_PLUGIN:-}" ]; then
  build_plugin=$(dirname "$skypost")/../hubsim/hubsim_auth.so
  [ -f "$build_plugin" ] && export HUBSIM_PLUGIN=$build_plugin
fi

state=$(mktemp -d "${TMPDIR:-/tmp}/hubsim-demo.XXXXXX")
watcher=
# The monitor prints a moment after the hub acknowledged a message: before the hub stops, wait
# until its lines have come to rest (half a second without a new one, five seconds at most).
wait_for_monitor() {
  local size=-1 quiet=0
  for _ in $(seq 50); do
    if [ "$(stat -c %s "$state/hub.lines" 2>/dev/null || echo 0)" = "$size" ]; then
      quiet=$((quiet + 1))
      [ "$quiet" -ge 5 ] && return
    else
      size=$(stat -c %s "$state/hub.lines" 2>/dev/null || echo 0)
      quiet=0
    fi
    sleep 0.1
  done
}
cleanup() {
  [ -n "$watcher" ] && wait_for_monitor
  "$hubsim_dir/stop.sh" "$state" > /dev/null || true
  # The monitor was ended on purpose: how its pipeline ended says nothing.
  [ -z "$watcher" ] || wait "$watcher" 2>/dev/null || true
  rm -rf "$state"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

"$hubsim_dir/start.sh" "$state" > /dev/null
# (What add-device.sh did is no part of the demo's output; a failure's words are.)
connection_string=$("$hubsim_dir/add-device.sh" "$state" skypost-demo 2> "$state/add-device.err") ||
  { cat "$state/add-device.err" >&2; exit 1; }
"$hubsim_dir/watch.sh" "$state" | sed -u 's/^/hub> /' | tee "$state/hub.lines" &
watcher=$!
for _ in $(seq 100); do
  [ -f "$state/watch.ready" ] && break
  sleep 0.1
done
echo "Local hub on localhost:8883 with device 'skypost-demo'; lines starting with 'hub> ' are what it receives."
echo

status=0
IOTHUB_DEVICE_CONNECTION_STRING=$connection_string SSL_CERT_FILE=$state/ca.crt "$skypost" || status=$?
echo
exit "$status"
