#!/usr/bin/env bash
# Registers a device with a fresh key and prints its connection string.
usage="usage: hubsim/add-device.sh STATE_DIR DEVICE_ID

Adds DEVICE_ID with a fresh random 32-byte key to STATE_DIR/registry.json (a device that is
already registered gets a new key) and prints its connection string:
HostName=localhost;DeviceId=DEVICE_ID;SharedAccessKey=KEY
The running hub picks the change up at the next connection. A device id is 1 to 128 characters
from A-Z a-z 0-9 - . _ : @ = ! , ( ) * \$ ' %"
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"
[ $# -eq 2 ] || { echo "$usage" >&2; exit 2; }
state=$(state_dir "$1")
id=$2
[[ "$id" =~ ^[-A-Za-z0-9._:@=!,\(\)*\$\'%]{1,128}$ ]] || fail "'$id' is not a valid device id"
command -v jq >/dev/null || fail "jq is not installed (Debian package jq)"

key=$(openssl rand -base64 32)
registry=$state/registry.json
no_links "$registry" "$registry.new" "$state/registry.lock"
(
  flock 9
  [ -f "$registry" ] || echo '{"devices": {}}' > "$registry"
  # Written to a new file and renamed, so that the hub never reads a half-written registry.
  # The key reaches jq through its environment: its arguments are visible to every user.
  HUBSIM_NEW_KEY=$key jq --arg id "$id" '.devices[$id] = {"key": $ENV.HUBSIM_NEW_KEY, "enabled": true}' "$registry" \
    > "$registry.new" \
    || fail "cannot update $registry"
  mv "$registry.new" "$registry"
) 9> "$state/registry.lock"
echo "HostName=localhost;DeviceId=$id;SharedAccessKey=$key"
