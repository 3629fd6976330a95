#!/usr/bin/env bash
# Prints a device twin, as the service side of the cloud hub shows it.
usage="usage: hubsim/twin.sh STATE_DIR DEVICE_ID

Prints the twin of DEVICE_ID as JSON:
  {\"deviceId\": ..., \"properties\": {\"desired\": {..., \"\$version\": n}, \"reported\": {..., \"\$version\": m}}}"
here=${BASH_SOURCE[0]%/*}
[ "$here" != "${BASH_SOURCE[0]}" ] || here=.
source "$here/common.sh"
[ $# -eq 2 ] || { echo "$usage" >&2; exit 2; }
set_state_dir "$1"
check_device_id "$2"
run_service "$state" twin "$2"
