#!/usr/bin/env bash
# Serves the hub's view in a browser for the hub of one state folder.
usage="usage: hubsim/view.sh [--listen ADDRESS]... [--port N] STATE_DIR
       hubsim/view.sh --new-token STATE_DIR

Starts the hub's view: a program of its own beside the hub of STATE_DIR (started with
hubsim/start.sh), logged in to it as its owner and its monitor, that serves a page on port 8080 of
127.0.0.1 and ::1 (and of each --listen ADDRESS): every registered device, live, and each device's
telemetry, twin, methods, cloud-to-device messages and enabled switch. Once it listens it prints
'View: URL' for each listener and writes the same URLs to STATE_DIR/view.url (private); it runs
until it is ended (Ctrl-C, or hubsim/stop.sh STATE_DIR, which ends the hub too).

The URLs carry a token made at each start: whoever has one can see and drive the hub; every
request without it is refused (401, saying that the current address is the one view.sh printed,
in STATE_DIR/view.url). Give it to nobody: anyone who has the address has the class.
The page takes the token out of the browser's address bar once it has loaded, and keeps it for
that tab only.

--new-token       replace the token of the view of STATE_DIR that is running, without restarting
                  it, and print the new addresses: every request and event stream of the old token
                  ends at once, and the old addresses open nothing from then on

--listen ADDRESS  also listen on ADDRESS, an IPv4 or IPv6 address of this machine; 0.0.0.0 (::)
                  listens on all its IPv4 (IPv6) addresses, in place of 127.0.0.1 (::1). Beyond the
                  loopback the view serves HTTPS, with a certificate from the hub's CA
                  (STATE_DIR/ca.crt; a browser that trusts it, as devices do, trusts the view) for
                  localhost, 127.0.0.1, ::1, the hub's --host names and the addresses listened on;
                  the loopback stays plain HTTP (the token still required), so that the teacher's
                  own browser needs no CA imported
--port N          listen on port N (1 to 65535; 0: a free port, which the URLs give)

The view is taken from next to the plugin (\$HUBSIM_PLUGIN, by default
build/release/hubsim/hubsim_auth.so in the repository), or from \$HUBSIM_VIEW."
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"

# A value that is not of its option's form: what is wrong, then the usage.
bad_value() {
  echo "$(basename "$0"): $1" >&2
  echo "$usage" >&2
  exit 2
}

# --new-token: the running view makes a new token when it gets SIGUSR1 and writes the new addresses
# to view.url once the old token's requests and streams have ended.
if [ $# -eq 2 ] && [ "$1" = --new-token ] && [[ "$2" != -* ]]; then
  state=$(state_dir "$2")
  cd "$state"
  no_links view.url view.url.new view.pid
  pid_alive view.pid hubsim-view || fail "no view of '$state' is running (hubsim/view.sh $state)"
  old=$(cat view.url 2>/dev/null || true)
  kill -USR1 "$(cat view.pid)" || fail "cannot signal the view (pid $(cat view.pid))"
  for _ in $(seq 100); do
    now=$(cat view.url 2>/dev/null || true)
    if [ -n "$now" ] && [ "$now" != "$old" ]; then
      while IFS= read -r line; do echo "View: $line"; done <<<"$now"
      exit 0
    fi
    pid_alive view.pid hubsim-view || fail "the view of '$state' ended"
    sleep 0.1
  done
  fail "the view of '$state' did not write a new address within 10 s"
fi

port=8080 given_listen=()
while [ $# -gt 1 ]; do
  case $1 in
    --listen)
      problem=$(listen_problem "$2")
      [ -z "$problem" ] || bad_value "--listen: $problem"
      given_listen+=("$2")
      shift 2 ;;
    --port)
      [[ "$2" =~ ^(0|[1-9][0-9]{0,4})$ ]] && [ "$2" -le 65535 ] || bad_value "--port: must be 0 to 65535, not '$2'"
      port=$2
      shift 2 ;;
    *) break ;;
  esac
done
[ $# -eq 1 ] && [[ "$1" != -* ]] || { echo "$usage" >&2; exit 2; }
state=$(state_dir "$1")
cd "$state"
no_links ca.crt ca.key owner.password monitor.password hub-options view.url view.url.new view.pid view.pid.new \
  view.key view.crt openssl.log
[ -f ca.crt ] && [ -f owner.password ] && [ -f monitor.password ] ||
  fail "no hub has been started in '$state' (hubsim/start.sh $state)"
pid_alive view.pid hubsim-view && fail "the view of '$state' is already running (pid $(cat view.pid))"
[ -x "$hubsim_view" ] || fail "'$hubsim_view' not found (build the hubsim_auth target or set HUBSIM_PLUGIN)"

# Listeners as the hub's (sort_listeners): the addresses' forms were checked with the options.
sort_listeners "" "${given_listen[@]}"
extra=("${ipv4_extra[@]}" "${ipv6_extra[@]}")

# Beyond the loopback: HTTPS, with a certificate of this start's own for every name the view may be
# reached by (a wildcard's: every address of its family on this machine).
read_hub_options "$state"
tls=()
if $ipv4_wildcard || $ipv6_any || ((${#extra[@]} > 0)); then
  [ -f ca.key ] || fail "$state/ca.key is missing: start the hub once (hubsim/start.sh) to make its CA"
  command -v openssl >/dev/null || fail "openssl is not installed (Debian package openssl)"
  san="DNS:localhost,IP:127.0.0.1,IP:::1" seen=" localhost 127.0.0.1 ::1 "
  names=("${kept_hosts[@]}" "${extra[@]}")
  if $ipv4_wildcard; then names+=("${machine_ipv4[@]}"); fi
  if $ipv6_any; then
    for digits in "${machine_ipv6[@]}"; do
      [[ "$digits" == fe[89ab]* || "$digits" == "$ipv6_loopback" ]] || names+=("$(ipv6_text "$digits")")
    done
  fi
  for name in "${names[@]}"; do
    ipv6=
    if is_ipv4 "$name"; then type=IP key=$name
    elif ipv6_digits "$name"; then type=IP key=$ipv6
    else type=DNS key=$name
    fi
    [ "$key" != "$ipv6_loopback" ] || continue
    [[ "$seen" != *" $key "* ]] || continue
    seen+="$key "
    san+=",$type:$name"
  done
  sign_certificate view "view's" "$san"
  tls=(--cert "$state/view.crt" --key "$state/view.key")
fi
url_host=()
[ ${#kept_hosts[@]} -eq 0 ] || url_host=(--url-host "${kept_hosts[0]}")
listen_options=()
for address in "${listeners[@]}"; do listen_options+=(--listen "$address"); done

exec "$hubsim_view" --script "$(basename "$0")" --state "$state" --owner "$owner_user" --monitor "$monitor_user" \
  --hub-port "$hub_port" --port "$port" "${tls[@]}" "${url_host[@]}" "${listen_options[@]}"
