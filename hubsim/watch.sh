#!/usr/bin/env bash
# Prints every telemetry message the local hub receives, one line each, until it is ended.
usage="usage: hubsim/watch.sh [--json] STATE_DIR

Prints one line per telemetry message as it arrives:
  DEVICE_ID {\"key\": \"value\", ...} BODY
with the application properties decoded. Control characters and line ends in the properties and
the body are shown escaped (\\n, \\r, \\t, \\\\, \\xHH, \\uXXXX), so every message is exactly one line.
With --json, each message is one JSON object on a line of its own:
  {\"deviceId\":..., \"applicationProperties\":{...}, \"body\":..., \"receivedTime\":\"2026-01-01T12:00:00.000Z\"}

Logs in as the monitor identity with the password of this run. Once subscribed it creates
STATE_DIR/watch.ready, so that a caller can wait for it before sending. hubsim/stop.sh ends it.
The monitor program is \$HUBSIM_MONITOR, by default hubsim-monitor next to the plugin that
start.sh loads (\$HUBSIM_PLUGIN, else build/release/hubsim/)."
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"
format=text
if [ "${1:-}" = "--json" ]; then
  format=json
  shift
fi
[ $# -eq 1 ] && [ "$1" != "-h" ] && [ "$1" != "--help" ] || { echo "$usage" >&2; exit 2; }
state=$(state_dir "$1")
[ -f "$state/monitor.password" ] || fail "no hub has been started in '$state'"
no_links "$state/monitor.password" "$state/ca.crt" "$state/watch.ready" "$state/watch.$$.pid"
monitor=$hubsim_monitor
[ -x "$monitor" ] || fail "monitor '$monitor' not found (build the hubsim-monitor target or set HUBSIM_MONITOR)"

rm -f "$state/watch.ready"
# stop.sh ends the monitor through this file; the monitor keeps this process's id.
echo $$ > "$state/watch.$$.pid"
exec "$monitor" "$state" "$monitor_user" "$hub_port" "$format"
