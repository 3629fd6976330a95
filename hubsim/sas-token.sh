#!/usr/bin/env bash
# Computes a device's shared access signature with the openssl command, for trying the hub by hand.
usage="usage: IOTHUB_DEVICE_CONNECTION_STRING=... hubsim/sas-token.sh EXPIRY

Prints the MQTT password (SharedAccessSignature sr=...&sig=...&se=EXPIRY) of the device in the
connection string; EXPIRY is in seconds since 1970, e.g. \$((\$(date +%s) + 3600)).
The user name is {HostName}/{DeviceId}/?api-version=2021-04-12 and the client id the device id.
A password on a command line is visible to every user of the machine: give it to mosquitto_pub
in its options file instead. Example:
  dir=\$(mktemp -d)
  (umask 077; printf -- '-P %s\\n' \"\$(hubsim/sas-token.sh \$((\$(date +%s)+600)))\" > \"\$dir/mosquitto_pub\")
  XDG_CONFIG_HOME=\$dir mosquitto_pub -h localhost -p 8883 --cafile STATE_DIR/ca.crt -i dev1 -q 1 \\
    -u 'localhost/dev1/?api-version=2021-04-12' -t 'devices/dev1/messages/events/a=b' -m hello
  rm -r \"\$dir\""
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

# HMAC-SHA256 (RFC 2104) with openssl doing the hashing: the openssl command takes a MAC key only
# as an argument, where every user could read it. Here the key travels through pipes and the
# shell's built-in printf only.
key_bytes=()
mapfile -t key_bytes < <(printf '%s' "$key" | base64 -d | od -An -v -tx1 -w1 | tr -d ' ')
[ "${#key_bytes[@]}" -gt 0 ] || { echo "sas-token.sh: SharedAccessKey is not Base64" >&2; exit 1; }
if [ "${#key_bytes[@]}" -gt 64 ]; then  # a key longer than SHA-256's block is hashed first
  mapfile -t key_bytes < <(printf "$(printf '\\x%s' "${key_bytes[@]}")" | openssl dgst -sha256 -binary |
                           od -An -v -tx1 -w1 | tr -d ' ')
fi
# The key, zero-padded to the 64-byte block and XORed with a pad byte, as printf escapes.
padded_key() {
  local i out=
  for ((i = 0; i < 64; i++)); do printf -v out '%s\\x%02x' "$out" $((0x${key_bytes[i]:-00} ^ $1)); done
  printf '%s' "$out"
}
inner_pad=$(padded_key 0x36)
outer_pad=$(padded_key 0x5c)
resource=$(urlencode "$host/devices/$id")
sig=$({
  printf "$outer_pad"
  { printf "$inner_pad"; printf '%s\n%s' "$resource" "$expiry"; } | openssl dgst -sha256 -binary
} | openssl dgst -sha256 -binary | base64)
printf 'SharedAccessSignature sr=%s&sig=%s&se=%s\n' "$resource" "$(urlencode "$sig")" "$expiry"
