#!/usr/bin/env bash
# Registers a device with a fresh key and prints its connection string.
usage="usage: hubsim/add-device.sh STATE_DIR DEVICE_ID

Adds DEVICE_ID with a fresh random 32-byte key to STATE_DIR/registry.json (a device that is
already registered gets a new key) and prints its connection string:
HostName=NAME;DeviceId=DEVICE_ID;SharedAccessKey=KEY
NAME is the hub's first name (start.sh --host, kept in STATE_DIR/hub-options), else localhost.
The running hub picks the change up at the next connection. A device id is 1 to 128 characters
from A-Z a-z 0-9 - . _ : @ = ! , ( ) * \$ ' % (the hub's rule, cmake/device_id.cmake)"
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"
[ $# -eq 2 ] || { echo "$usage" >&2; exit 2; }
state=$(state_dir "$1")
id=$2
check_device_id "$id"
set_hub_host_name "$state"

key=$(openssl rand -base64 32)
# The key reaches jq through its environment: its arguments are visible to every user.
HUBSIM_NEW_KEY=$key update_registry "$state" '.devices[$id] = {"key": $ENV.HUBSIM_NEW_KEY, "enabled": true}' --arg id "$id"
echo "HostName=$hub_host_name;DeviceId=$id;SharedAccessKey=$key"
# Standard output is the connection string, which other programs read: what was done goes apart.
echo "add-device.sh: device '$id' registered with a new key, enabled" >&2
