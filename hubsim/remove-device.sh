#!/usr/bin/env bash
# Takes a device out of the hub for good: what a teacher does for a device that left the class.
usage="usage: hubsim/remove-device.sh STATE_DIR DEVICE_ID

Removes DEVICE_ID from STATE_DIR/registry.json (its key and its name), cuts its connection if it
has one, and removes its twin, its waiting cloud-to-device messages and its record (what
class-status.sh shows of it), each durably; from then on
its logins are refused. It says in one line what it removed. A running hub does it all itself (as
it disables a device for set-device-enabled.sh); with no hub running the files are removed here.
A device that is not registered is refused. add-device.sh registers the id again, as a new device."
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"
[ $# -eq 2 ] && [[ "$1" != -* ]] || { echo "$usage" >&2; exit 2; }
state=$(state_dir "$1")
id=$2
check_device_id "$id"

# The running hub keeps the device's twin and messages in memory too: it removes them itself.
if pid_alive "$state/broker.pid" mosquitto; then
  run_service "$state" remove "$id"
fi

# No hub runs: only the folder holds the device.
[ -x "$hubsim_service" ] || fail "'$hubsim_service' not found (build the hubsim-service target or set HUBSIM_SERVICE)"
name=$("$hubsim_service" state-file-name "$id") || exit 1
twin=$state/twins/$name waiting_file=$state/c2d/$name record=$state/records/$name
no_links "$twin" "$waiting_file" "$record"
update_registry "$state" \
  'if .devices | has($id) then del(.devices[$id]) else refuse("no device '"'"'\($id)'"'"' is registered") end' \
  --arg id "$id"
had_twin=false had_record=false waiting=0
[ ! -e "$twin" ] || had_twin=true
[ ! -e "$record" ] || had_record=true
if [ -e "$waiting_file" ]; then
  waiting=$(jq '.messages | length' "$waiting_file" 2>/dev/null) || waiting=0
fi
rm -f "$twin" "$waiting_file" "$record" || fail "cannot remove the files of '$id'"
# The removals on the disk before the script says they are done.
for folder in "$state/twins" "$state/c2d" "$state/records"; do
  [ ! -d "$folder" ] || sync "$folder" || fail "cannot flush $folder"
done
"$hubsim_service" removal-text "$id" "$had_twin" "$had_record" "$waiting"
