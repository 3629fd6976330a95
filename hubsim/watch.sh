#!/usr/bin/env bash
# Prints every telemetry message the local hub receives, one line each, until it is killed.
usage="usage: hubsim/watch.sh STATE_DIR

Prints one line per telemetry message: DEVICE_ID PROPERTIES BODY, where PROPERTIES is the
URL-encoded property list of the topic ('-' when empty). Logs in as the monitor identity with
the password of this run. Once subscribed it creates STATE_DIR/watch.ready, so that a caller can
wait for it before sending. hubsim/stop.sh ends it."
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"
[ $# -eq 1 ] && [ "$1" != "-h" ] && [ "$1" != "--help" ] || { echo "$usage" >&2; exit 2; }
state=$(state_dir "$1")
[ -f "$state/monitor.password" ] || fail "no hub has been started in '$state'"

# The password goes into mosquitto_sub's options file, not its command line, where others could read it.
config=$(mktemp -d "$state/watch.XXXXXX")
printf -- '-P %s\n' "$(cat "$state/monitor.password")" > "$config/mosquitto_sub"
pid_file=$state/$(basename "$config").pid
rm -f "$state/watch.ready"

filter() {
  local line topic body id props
  while IFS= read -r line; do
    case $line in
      "MSG "*)
        topic=${line#MSG }
        topic=${topic%% *}
        body=${line:$((5 + ${#topic}))}
        id=${topic#devices/}
        id=${id%%/*}
        props=${topic#devices/"$id"/messages/events/}
        printf '%s %s %s\n' "$id" "${props:--}" "$body"
        ;;
      *"received SUBACK"*)
        touch "$state/watch.ready"
        ;;
    esac
  done
}

sub_pid=
cleanup() {
  if [ -n "$sub_pid" ]; then kill "$sub_pid" 2>/dev/null || true; fi
  rm -rf "$config" "$pid_file"
}
trap cleanup EXIT
trap 'exit 0' INT TERM

XDG_CONFIG_HOME=$config stdbuf -oL mosquitto_sub -h localhost -p "$hub_port" --cafile "$state/ca.crt" \
  -u "$monitor_user" -i "$monitor_user-$$" -q 1 -t 'devices/+/messages/events/#' -d -F 'MSG %t %p' \
  > >(filter) &
sub_pid=$!
echo "$sub_pid" > "$pid_file"
wait "$sub_pid" || true
