#!/usr/bin/env bash
# Sends a cloud-to-device message, as the service side of the cloud hub does.
usage="usage: hubsim/send-c2d.sh STATE_DIR DEVICE_ID BODY [NAME=VALUE ...]

Sends BODY with the application properties NAME=VALUE to DEVICE_ID on
devices/DEVICE_ID/messages/devicebound/{properties} (QoS 1); the hub adds a message id (\$.mid)
and the address (\$.to). Prints 'sent: ...' when the device is connected and subscribed to
devices/DEVICE_ID/messages/devicebound/# (the message is in the device's session; the hub cannot
know whether it was read), else 'queued: ...': the message is kept in the state folder (1 hour)
and sent when the device subscribes. A device has at most 50 messages sent or waiting within their
hour (start.sh --c2d-limit); more are refused (403). Body and properties: 64 KB at most."
here=${BASH_SOURCE[0]%/*}
[ "$here" != "${BASH_SOURCE[0]}" ] || here=.
source "$here/common.sh"
[ $# -ge 3 ] || { echo "$usage" >&2; exit 2; }
set_state_dir "$1"
check_device_id "$2"
run_service "$state" c2d "${@:2}"
