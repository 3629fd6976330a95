#!/usr/bin/env bash
# Shows every registered device of the hub at a glance: what a teacher watches while a class works.
usage="usage: hubsim/class-status.sh [--json|--csv] STATE_DIR

Prints a header line and one line per registered device, sorted by id:
  DEVICE  NAME  ENABLED  CONNECTED  LAST-MINUTE  TOTAL  LAST-MESSAGE  LAST-SESSION  LAST-REFUSAL
NAME is the student's name from the roster (add-class.sh), or \"-\"; ENABLED is yes or no; CONNECTED \"yes since TIME\" or \"no\"; LAST-MINUTE and TOTAL count the
telemetry messages of the last minute and since the device was registered (kept from one start
of the hub to the next); LAST-MESSAGE is a TIME or \"-\"; LAST-SESSION, whether the exercise is
done: \"TIME to TIME: N messages, HOW\" (HOW: disconnected, cut off: REASON, replaced by a new login,
the hub stopped), \"since TIME: N messages so far\" while it lasts, or \"-\";
LAST-REFUSAL \"TIME REASON\" of the last refused login or cut-off, or \"-\". Times are this
machine's local time (its TZ) with the offset from UTC, as 2026-12-18T18:45:03+01:00.

--csv prints the same columns as CSV (RFC 4180, CR LF line ends) for a spreadsheet, with times in
UTC as 2026-12-18T17:45:03.120Z and an empty field for \"-\".

--json prints one JSON document instead:
  {\"hubStarted\": TIME, \"devices\": [{\"deviceId\", \"name\", \"enabled\", \"connected\", \"connectedSince\",
   \"messagesLastMinute\", \"messagesTotal\", \"firstMessageTime\", \"lastMessageTime\",
   \"lastRefusal\": {\"time\", \"reason\"}, \"lastSession\": {\"began\", \"ended\", \"how\", \"messages\"}}]}
(a name, a time, a refusal and a session not there are null; a session's how is null while it
lasts), with times in UTC as --csv has them.

Logs in as the hub's owner, as the other service scripts do."
here=${BASH_SOURCE[0]%/*}
[ "$here" != "${BASH_SOURCE[0]}" ] || here=.
source "$here/common.sh"
format=text
case "${1:-}" in
  --json | --csv)
    format=${1#--}
    shift
    ;;
esac
[ $# -eq 1 ] && [[ "$1" != -* ]] || { echo "$usage" >&2; exit 2; }
set_state_dir "$1"
run_service "$state" status "$format"
