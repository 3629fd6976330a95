#!/usr/bin/env bash
# Lets a registered device in again, or keeps it out, without touching its key; or the whole class
# at once, at a lesson's start and end.
usage="usage: hubsim/set-device-enabled.sh STATE_DIR DEVICE_ID true|false
       hubsim/set-device-enabled.sh --all STATE_DIR true|false

Sets \"enabled\" of DEVICE_ID (with --all: of every registered device) in STATE_DIR/registry.json,
in one change of the file. The running hub closes a disabled device's connection at once (logged
in broker.log), refuses its logins (CONNACK 5) and admits it again once enabled. It prints what it
did in one line.
A device that is not registered is refused (register it with add-device.sh)."
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"
all=false
if [ "${1:-}" = "--all" ]; then
  all=true
  shift
  [ $# -eq 2 ] && [[ "$1" != -* ]] || { echo "$usage" >&2; exit 2; }
  state=$(state_dir "$1")
  enabled=$2
else
  [ $# -eq 3 ] || { echo "$usage" >&2; exit 2; }
  state=$(state_dir "$1")
  id=$2
  enabled=$3
  check_device_id "$id"
fi
[[ "$enabled" = true || "$enabled" = false ]] || fail "'$enabled' is neither true nor false"

if $all; then
  registry=$state/registry.json
  # Those that change, for the line that says what was done (counted just before the change).
  changed=0
  if [ -f "$registry" ]; then
    changed=$(jq --argjson enabled "$enabled" '[.devices[] | select(.enabled != $enabled)] | length' "$registry") ||
      fail "cannot read $registry"
  fi
  update_registry "$state" '.devices |= map_values(.enabled = $enabled)' --argjson enabled "$enabled"
  total=$(jq '.devices | length' "$registry") || fail "cannot read $registry"
  if ((total == 0)); then
    echo "no device is registered in $state: none to $([ "$enabled" = true ] && echo enable || echo disable)"
  elif $enabled; then
    echo "all $total devices enabled ($changed of them were disabled): they may connect again with their keys"
  else
    echo "all $total devices disabled ($changed of them were enabled): their connections are cut and their logins refused"
  fi
  exit 0
fi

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
