#!/usr/bin/env bash
# Shows every registered device of the hub at a glance: what a teacher watches while a class works.
usage="usage: hubsim/class-status.sh [--json|--csv] STATE_DIR
       hubsim/class-status.sh --connections STATE_DIR

Prints a header line and one line per registered device, sorted by id:
  DEVICE  NAME  ENABLED  CONNECTED  LAST-MINUTE  TOTAL  LAST-MESSAGE  LAST-SESSION  LAST-REFUSAL
NAME is the student's name from the roster (add-class.sh), or \"-\"; ENABLED is yes or no; CONNECTED \"yes since TIME\" or \"no\"; LAST-MINUTE and TOTAL count the
telemetry messages of the last minute and since the device was registered (kept from one start
of the hub to the next); LAST-MESSAGE is a TIME or \"-\"; LAST-SESSION, whether the exercise is
done: \"TIME to TIME: N messages, HOW\" (HOW: disconnected, cut off: REASON, replaced by a new login,
the hub stopped), \"since TIME: N messages so far\" while it lasts, or \"-\";
LAST-REFUSAL \"TIME REASON\" of the last refused login or cut-off, or \"-\". Times are this
machine's local time (its TZ) with the offset from UTC, as 2026-12-18T18:45:03+01:00.
After the table, the connections that failed before any login (a machine that does not trust the
hub's CA, or checks its certificate for another name), the last 20 addresses with the time, the
broker's words and what to do, as \"Failed before a login ...\" lines.

--csv prints the same columns as CSV (RFC 4180, CR LF line ends) for a spreadsheet, with times in
UTC as 2026-12-18T17:45:03.120Z and an empty field for \"-\".

--json prints one JSON document instead:
  {\"hubStarted\": TIME, \"devices\": [{\"deviceId\", \"name\", \"enabled\", \"connected\", \"connectedSince\",
   \"messagesLastMinute\", \"messagesTotal\", \"firstMessageTime\", \"lastMessageTime\",
   \"lastRefusal\": {\"time\", \"reason\"}, \"lastSession\": {\"began\", \"ended\", \"how\", \"messages\"}}],
   \"loginFailures\": [{\"address\", \"time\", \"failure\", \"advice\"}]}
(a name, a time, a refusal and a session not there are null; a session's how is null while it
lasts), with times in UTC as --csv has them.

Logs in as the hub's owner, as the other service scripts do.

--connections prints instead the addresses that hold or opened the most connections to the
broker, most first (at most 10), under a header line:
  ADDRESS  HELD  OPENED-LAST-MINUTE  OPENED-IN-ALL
HELD is what the kernel counts open to the broker now ("-" where ss, Debian package iproute2, is
missing); the openings are what the broker's log told, every one counted (STATE_DIR/connections-by-address).
An address that holds far more than a class's devices can be blocked with a firewall rule (see
hubsim/README.md)."
here=${BASH_SOURCE[0]%/*}
[ "$here" != "${BASH_SOURCE[0]}" ] || here=.
source "$here/common.sh"
format=text
case "${1:-}" in
  --json | --csv | --connections)
    format=${1#--}
    shift
    ;;
esac
[ $# -eq 1 ] && [[ "$1" != -* ]] || { echo "$usage" >&2; exit 2; }
set_state_dir "$1"
if [ "$format" != connections ]; then
  # The connections that failed before a login (hubsim-log keeps them, newest first).
  failures=$state/login-failures
  [ ! -L "$failures" ] || fail "state file 'login-failures' is a symbolic link"
  if [ "$format" = json ]; then
    # run_service ends in the service tool (exec): in a subshell, so that this script goes on.
    status=$(run_service "$state" status json) || exit
    [ -f "$failures" ] || failures=/dev/null
    # A file that is not the writer's array shows as none, never as a failed status.
    printf '%s\n' "$status" | jq --rawfile kept "$failures" \
      '. + {loginFailures: (($kept | fromjson?) // [] | if type == "array" then . else [] end)}'
    exit
  fi
  [ "$format" = text ] && [ -s "$failures" ] || run_service "$state" status "$format"
  (run_service "$state" status text) || exit
  count=$(jq 'length' "$failures") || exit 0
  [ "$count" -gt 0 ] || exit 0
  echo
  echo "Failed before a login (the last $count addresses, newest first):"
  jq -r '.[] | [.time, .address, .failure, .advice] | @tsv' "$failures" | while IFS=$'\t' read -r time address failure advice; do
    printf '  %s  %s  %s: %s\n' "$(date -d "$time" +%Y-%m-%dT%H:%M:%S%:z)" "$address" "$failure" "$advice"
  done
  exit
fi

# The connections: held, from the kernel's table of the broker's own sockets (whatever port it
# listens on), and opened, from hubsim-log's counts.
cd "$state"
no_links broker.pid connections-by-address
pid_alive broker.pid mosquitto || fail "the hub of '$state' is not running (hubsim/start.sh $state)"
broker=$(cat broker.pid)
held=-
if command -v ss >/dev/null; then
  # "ESTAB 0 0 LOCAL PEER users:((\"mosquitto\",pid=N,fd=M))": the peer without its port or brackets.
  held=$(ss -Htnp state established 2>/dev/null | awk -v pid="pid=$broker," 'index($0, pid) {
      for (i = 1; i <= NF; i++) if ($i ~ /^users:/) break
      peer = $(i - 1); sub(/:[0-9]+$/, "", peer); gsub(/[][]/, "", peer); n[peer]++
    } END { for (p in n) print p, n[p] }')
fi
{
  [ "$held" = - ] || printf '%s\n' "$held" | awk 'NF == 2 { print "held", $1, $2 }'
  [ -f connections-by-address ] && awk '!/^#/ && NF == 3 { print "opened", $1, $2, $3 }' connections-by-address
} | awk -v no_ss="$([ "$held" = - ] && echo 1)" '
  $1 == "held" { h[$2] = $3; seen[$2] = 1 }
  $1 == "opened" { m[$2] = $3; t[$2] = $4; seen[$2] = 1 }
  END {
    for (a in seen) printf "%d %d %d %s %s\n", h[a] + 0, m[a] + 0, t[a] + 0, a, (no_ss ? "-" : h[a] + 0)
  }' | sort -k1,1nr -k2,2nr -k3,3nr -k4,4 | head -n 10 | awk '
  BEGIN { rows = 1; cell[1, 1] = "ADDRESS"; cell[1, 2] = "HELD"; cell[1, 3] = "OPENED-LAST-MINUTE"; cell[1, 4] = "OPENED-IN-ALL" }
  { rows++; cell[rows, 1] = $4; cell[rows, 2] = $5; cell[rows, 3] = $2; cell[rows, 4] = $3 }
  END {
    for (r = 1; r <= rows; r++) for (c = 1; c <= 4; c++) if (length(cell[r, c]) > width[c]) width[c] = length(cell[r, c])
    form = "%-" width[1] "s  %" width[2] "s  %" width[3] "s  %" width[4] "s\n"
    for (r = 1; r <= rows; r++) printf form, cell[r, 1], cell[r, 2], cell[r, 3], cell[r, 4]
  }'
