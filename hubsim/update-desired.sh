#!/usr/bin/env bash
# Changes the desired properties of a device twin, as the service side of the cloud hub does.
usage="usage: hubsim/update-desired.sh STATE_DIR DEVICE_ID PATCH_JSON

Merges the JSON object PATCH_JSON into the desired properties of DEVICE_ID (null removes a key),
raises their \$version and sends the patch on
\$iothub/twin/PATCH/properties/desired/?\$version=N to the device when it is subscribed to
\$iothub/twin/PATCH/properties/desired/#; otherwise its next twin request shows it. The desired
properties may take 32 KB at most."
here=${BASH_SOURCE[0]%/*}
[ "$here" != "${BASH_SOURCE[0]}" ] || here=.
source "$here/common.sh"
[ $# -eq 3 ] || { echo "$usage" >&2; exit 2; }
set_state_dir "$1"
check_device_id "$2"
run_service "$state" desired "${@:2}"
