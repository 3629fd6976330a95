#!/usr/bin/env bash
# Lets a registered device in again, or keeps it out, without touching its key.
usage="usage: hubsim/set-device-enabled.sh STATE_DIR DEVICE_ID true|false

Sets \"enabled\" of DEVICE_ID in STATE_DIR/registry.json. The running hub closes a disabled
device's connection at once (logged in broker.log), refuses its logins (CONNACK 5) and admits it
again once enabled. It prints what it did in one line.
A device that is not registered is refused (register it with add-device.sh)."
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"
[ $# -eq 3 ] || { echo "$usage" >&2; exit 2; }
state=$(state_dir "$1")
id=$2
enabled=$3
check_device_id "$id"
[[ "$enabled" = true || "$enabled" = false ]] || fail "'$enabled' is neither true nor false"

# Refused under the registry's lock (and the registry left as it was) for a device that is not
# registered.
update_registry "$state" \
  'if .devices | has($id) then .devices[$id].enabled = $enabled else refuse("no device '"'"'\($id)'"'"' is registered") end' \
  --arg id "$id" --argjson enabled "$enabled"
if $enabled; then
  echo "device '$id' enabled: it may connect again with its key"
else
  echo "device '$id' disabled: its connection, if any, is cut and its logins are refused"
fi
