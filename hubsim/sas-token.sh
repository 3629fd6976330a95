#!/usr/bin/env bash
# Computes a device's shared access signature with the openssl command, for trying the hub by hand.
usage="usage: IOTHUB_DEVICE_CONNECTION_STRING=... hubsim/sas-token.sh EXPIRY

Prints the MQTT password (SharedAccessSignature sr=...&sig=...&se=EXPIRY) of the device in the
connection string; EXPIRY is in seconds since 1970, e.g. \$((\$(date +%s) + 3600)).
The user name is {HostName}/{DeviceId}/?api-version=2021-04-12 and the client id the device id.
Example:
  mosquitto_pub -h localhost -p 8883 --cafile STATE_DIR/ca.crt -i dev1 -q 1 \\
    -u 'localhost/dev1/?api-version=2021-04-12' -P \"\$(hubsim/sas-token.sh \$((\$(date +%s)+600)))\" \\
    -t 'devices/dev1/messages/events/a=b' -m hello"
set -euo pipefail
[ $# -eq 1 ] && [[ "$1" =~ ^[0-9]+$ ]] || { echo "$usage" >&2; exit 2; }
expiry=$1
cs=${IOTHUB_DEVICE_CONNECTION_STRING:-}
field() { local part; IFS=';' read -ra parts <<< "$cs"; for part in "${parts[@]}"; do
  [ "${part%%=*}" = "$1" ] && { printf '%s' "${part#*=}"; return; }; done; }
host=$(field HostName); id=$(field DeviceId); key=$(field SharedAccessKey)
[ -n "$host" ] && [ -n "$id" ] && [ -n "$key" ] || { echo "sas-token.sh: IOTHUB_DEVICE_CONNECTION_STRING is incomplete" >&2; exit 1; }

urlencode() {
  local LC_ALL=C text=$1 i c out=
  for ((i = 0; i < ${#text}; i++)); do
    c=${text:i:1}
    case $c in
      [A-Za-z0-9._~-]) out+=$c ;;
      *) printf -v c '%%%02X' "'$c"; out+=$c ;;
    esac
  done
  printf '%s' "$out"
}

resource=$(urlencode "$host/devices/$id")
hexkey=$(printf '%s' "$key" | base64 -d | od -An -tx1 -v | tr -d ' \n')
sig=$(printf '%s\n%s' "$resource" "$expiry" | openssl dgst -sha256 -mac HMAC -macopt "hexkey:$hexkey" -binary | base64)
printf 'SharedAccessSignature sr=%s&sig=%s&se=%s\n' "$resource" "$(urlencode "$sig")" "$expiry"
