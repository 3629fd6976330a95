#!/usr/bin/env bash
# Prints the service connection string of one of the hub's shared access policies.
usage="usage: hubsim/service-connection.sh STATE_DIR [POLICY]

Prints the connection string that service programs (written for the cloud hub's service API) take
for the hub of STATE_DIR:
HostName=NAME;SharedAccessKeyName=POLICY;SharedAccessKey=KEY
POLICY is iothubowner (the default: every right), service (twins, methods, cloud-to-device),
registryRead or registryReadWrite. iothubowner and registryReadWrite are taken from this machine
only; service and registryRead also from the room's addresses: those are the keys to hand out.
NAME is the hub's first name (start.sh --host, kept in STATE_DIR/hub-options), else localhost.
The keys are made once per state folder (STATE_DIR/service-policies.json, private) and kept.
The string is a secret: keep it in a private file or the environment, never on a command line."
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"
[ $# -ge 1 ] && [ $# -le 2 ] && [[ "$1" != -* ]] || { echo "$usage" >&2; exit 2; }
state=$(state_dir "$1")
policy=${2:-iothubowner}
case $policy in
  iothubowner | service | registryRead | registryReadWrite) ;;
  *) echo "$(basename "$0"): no policy '$policy' (iothubowner, service, registryRead, registryReadWrite)" >&2
     echo "$usage" >&2
     exit 2 ;;
esac
no_links "$state/service-policies.json"
[ -x "$hubsim_service_api" ] || fail "'$hubsim_service_api' not found (build the hubsim_auth target or set HUBSIM_PLUGIN)"
set_hub_host_name "$state"
exec "$hubsim_service_api" --connection-string "$state" "$policy" "$hub_host_name"
