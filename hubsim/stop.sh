#!/usr/bin/env bash
# Stops the broker, the monitors and the view of one state folder, and says what it stopped;
# harmless when nothing runs.
usage="usage: hubsim/stop.sh STATE_DIR"
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"
[ $# -eq 1 ] && [ "$1" != "-h" ] && [ "$1" != "--help" ] || { echo "$usage" >&2; exit 2; }
[ -d "$1" ] || { echo "nothing runs in $1 (no such folder)"; exit 0; }
state=$(state_dir "$1")

# True while a process runs; one that has ended but is not yet reaped by its parent (a zombie)
# has ended.
running() {
  local stat
  read -r stat 2>/dev/null <"/proc/$1/stat" || return 1
  stat=${stat##*) }
  [ "${stat%% *}" != Z ]
}

# Ends the process of a pid file if it still is the named program, and waits until it is gone.
# True when there was one to end.
stop_pid_file() {
  local file=$1 name=$2 pid ended=1
  if pid_alive "$file" "$name"; then
    ended=0
    pid=$(cat "$file")
    kill "$pid" 2>/dev/null || true
    for _ in $(seq 50); do
      running "$pid" || break
      sleep 0.1
    done
    kill -9 "$pid" 2>/dev/null || true
  fi
  rm -f "$file"
  return $ended
}

stopped=()
monitors=0
for file in "$state"/watch.*.pid; do
  [ -e "$file" ] && stop_pid_file "$file" hubsim-monitor && monitors=$((monitors + 1))
done
rm -f "$state/watch.ready"
stop_pid_file "$state/view.pid" hubsim-view && stopped+=("the view")
rm -f "$state/view.url"
case $monitors in 0) ;; 1) stopped+=("1 monitor") ;; *) stopped+=("$monitors monitors") ;; esac
# The service API is part of the hub: it goes with the broker. (Its name as /proc shows it is cut at 15 characters.)
stop_pid_file "$state/service-api.pid" hubsim-service- || true
stop_pid_file "$state/broker.pid" mosquitto && stopped=("the broker" "${stopped[@]}")
# The log writer ends by itself once it has written the broker's last lines.
if pid_alive "$state/broker-log.pid" hubsim-log; then
  pid=$(cat "$state/broker-log.pid")
  for _ in $(seq 50); do
    running "$pid" || break
    sleep 0.1
  done
fi
stop_pid_file "$state/broker-log.pid" hubsim-log || true
if [ ${#stopped[@]} -eq 0 ]; then
  echo "nothing runs in $state"
else
  list=${stopped[0]}
  for ((i = 1; i < ${#stopped[@]}; i++)); do
    if ((i == ${#stopped[@]} - 1)); then list+=" and ${stopped[i]}"; else list+=", ${stopped[i]}"; fi
  done
  echo "stopped $list of $state"
fi
exit 0
