#!/usr/bin/env bash
# Calls a direct method of a device, as the service side of the cloud hub does.
usage="usage: hubsim/invoke-method.sh STATE_DIR DEVICE_ID METHOD [PAYLOAD_JSON] [TIMEOUT_S]

Sends \$iothub/methods/POST/METHOD/?\$rid=... with PAYLOAD_JSON (default null; 128 KB at most) to
the device (PAYLOAD_JSON '-': read from standard input) and waits TIMEOUT_S seconds (1 to 300, default 30) for its answer; prints
{\"status\": N, \"payload\": ...} and exits 0. A device that is not connected or has not subscribed
to \$iothub/methods/POST/# fails at once (404); no answer in time fails then (504)."
here=${BASH_SOURCE[0]%/*}
[ "$here" != "${BASH_SOURCE[0]}" ] || here=.
source "$here/common.sh"
[ $# -ge 3 ] && [ $# -le 5 ] || { echo "$usage" >&2; exit 2; }
set_state_dir "$1"
check_device_id "$2"
run_service "$state" method "${@:2}"
