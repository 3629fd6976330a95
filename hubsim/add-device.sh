#!/usr/bin/env bash
# Registers a device and prints its connection string; a registered one keeps its key unless asked.
usage="usage: hubsim/add-device.sh [--new-key] STATE_DIR DEVICE_ID

Prints the connection string of DEVICE_ID:
HostName=NAME;DeviceId=DEVICE_ID;SharedAccessKey=KEY
A device that is not registered yet is added to STATE_DIR/registry.json with a fresh random
32-byte key, enabled. A device that is registered keeps its key and its enabled state (its string
is printed again). --new-key gives a registered device a fresh key (the strings handed out before
stop working; its enabled state stays) and rewrites the device's files that add-class.sh wrote
with the new key. What was done is said in one line on standard error.
NAME is the hub's first name (start.sh --host, kept in STATE_DIR/hub-options), else localhost.
The running hub picks the change up at the next connection. A device id is 1 to 128 characters
from A-Z a-z 0-9 - . _ : @ = ! , ( ) * \$ ' % (the hub's rule, cmake/device_id.cmake)"
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"
new_key=false given=()
for arg in "$@"; do
  if [ "$arg" = --new-key ]; then new_key=true; else given+=("$arg"); fi
done
[ ${#given[@]} -eq 2 ] && [[ "${given[0]}" != -* ]] || { echo "$usage" >&2; exit 2; }
state=$(state_dir "${given[0]}")
id=${given[1]}
check_device_id "$id"
set_hub_host_name "$state"
command -v jq >/dev/null || fail "jq is not installed (Debian package jq)"
registry=$state/registry.json
no_links "$registry"

# The device's entry as it is: "" when not registered, else "ENABLED KEY".
entry_of_device() {
  [ -f "$registry" ] || return 0
  jq -r --arg id "$id" '.devices[$id] // empty
    | if (.key | type) == "string" and .key != "" then "\(if .enabled == false then false else true end) \(.key)"
      else "malformed" end' "$registry" || fail "cannot read $registry"
}

entry=$(entry_of_device)
if [ -z "$entry" ] || [ "$entry" = malformed ] || $new_key; then
  key=$(openssl rand -base64 32)
  # The key reaches jq through its environment: its arguments are visible to every user. A
  # registered device keeps everything but its key (its enabled state, its name).
  HUBSIM_NEW_KEY=$key update_registry "$state" '
    if .devices[$id] | type == "object" then .devices[$id].key = $ENV.HUBSIM_NEW_KEY
    else .devices[$id] = {"key": $ENV.HUBSIM_NEW_KEY, "enabled": true} end' --arg id "$id"
fi
connection_string=HostName=$hub_host_name\;DeviceId=$id\;SharedAccessKey=
if [ -z "$entry" ]; then
  echo "$connection_string$key"
  echo "add-device.sh: device '$id' registered with a new key, enabled" >&2
  exit 0
fi
if [ "$entry" != malformed ] && ! $new_key; then
  echo "$connection_string${entry#* }"
  enabled=enabled
  [ "${entry%% *}" = true ] || enabled=disabled
  echo "add-device.sh: device '$id' is already registered: its key and its state ($enabled) are kept (--new-key replaces the key)" >&2
  exit 0
fi
echo "$connection_string$key"

# The files add-class.sh handed out for this device (each of its output folders is listed in
# STATE_DIR/handed-out) get the new key, each keeping the HostName it was written with.
rewritten=() left=()
handed_out=$state/handed-out
no_links "$handed_out"
if [ -f "$handed_out" ] && [ -x "$hubsim_service" ]; then
  name=$("$hubsim_service" file-name "$id") || fail "cannot name the connection file of '$id'"
  while IFS= read -r folder; do
    [ -n "$folder" ] && [ -d "$folder" ] || continue
    # The key is new already: a folder that is no longer private, or a file that is a link, is
    # left as it is and named, rather than ending the run halfway.
    file=$folder/$name
    if ! folder=$(private_dir "$folder" "output folder" 2>/dev/null) || [ -L "$file" ] || [ -L "$folder/.connection.new" ]; then
      [ ! -e "$file" ] || left+=("$file")
      continue
    fi
    file=$folder/$name
    [ -f "$file" ] || continue
    IFS= read -r line < "$file" || [ -n "$line" ] || continue
    line=${line%$'\r'}
    [[ "$line" == HostName=*";DeviceId=$id;SharedAccessKey="* ]] || continue
    host=${line%%;*}
    printf 'HostName=%s;DeviceId=%s;SharedAccessKey=%s\n' "${host#HostName=}" "$id" "$key" > "$folder/.connection.new" &&
      mv -f "$folder/.connection.new" "$file" || fail "cannot write $file"
    rewritten+=("$file")
  done < "$handed_out"
fi
if [ "$entry" = malformed ]; then
  said="add-device.sh: device '$id' had a malformed entry: it has a new key now"
else
  enabled=enabled
  [ "${entry%% *}" = true ] || enabled=disabled
  said="add-device.sh: device '$id' has a new key (still $enabled): the connection strings handed out before no longer work"
fi
if ((${#rewritten[@]} > 0)); then
  list=$(printf ', %s' "${rewritten[@]}")
  said+="; rewritten: ${list#, }"
fi
if ((${#left[@]} > 0)); then
  list=$(printf ', %s' "${left[@]}")
  said+="; not rewritten (in a folder that is not yours alone, or a link): ${list#, }"
fi
echo "$said" >&2
