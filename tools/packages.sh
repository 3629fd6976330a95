# Sourced by ./run and ./check: the Debian packages of a need are listed in packages/<need>.txt.
# install_needs NEED... installs those that are missing (with apt-get when run as root); otherwise
# it prints the one command that installs them and, at a terminal, offers to run it through sudo;
# otherwise it fails.

packages_dir=$(cd "$(dirname "${BASH_SOURCE[0]}")/../packages" && pwd)

# The packages of the given needs, each once, in the order listed.
need_packages() {
  local need
  for need in "$@"; do
    [ -f "$packages_dir/$need.txt" ] || { echo "no package list packages/$need.txt" >&2; return 1; }
    grep -v -E '^[[:space:]]*(#|$)' "$packages_dir/$need.txt"
  done | awk '!seen[$1]++ { print $1 }'
}

# The packages of the given needs that are not installed.
missing_packages() {
  local wanted installed
  wanted=$(need_packages "$@") || return 1
  # Packages dpkg has never heard of print nothing, so they count as missing too.
  installed=$(dpkg-query -W -f='${db:Status-Abbrev} ${Package}\n' $wanted 2>/dev/null | awk '$1 == "ii" { print $2 }')
  comm -23 <(sort -u <<<"$wanted") <(sort -u <<<"$installed")
}

install_needs() {
  local missing
  # Without dpkg this is not a Debian system: the build itself reports what it cannot find.
  command -v dpkg-query >/dev/null || return 0
  missing=$(missing_packages "$@" | tr '\n' ' ') || return 1
  missing=${missing% }
  [ -n "$missing" ] || return 0
  local sudo=()
  if [ "$(id -u)" -ne 0 ]; then
    echo "Missing Debian packages. Install them with:" >&2
    echo "  sudo apt-get update && sudo apt-get install -y --no-install-recommends $missing" >&2
    # At a terminal, offer to run that line and go on; otherwise (a script, CI) stop here.
    [ -t 0 ] && [ -t 2 ] && command -v sudo >/dev/null || return 1
    local answer
    read -r -p "Run it now through sudo? [Y/n] " answer >&2 || return 1
    case "$answer" in "" | [Yy]*) ;; *) return 1 ;; esac
    sudo=(sudo)
    sudo -v || return 1  # its password prompt, if any, before apt's output is sent to a log
  fi
  echo "== installing $missing" >&2
  # apt's progress goes to a log, shown only when it fails.
  local log status=0
  log=$(mktemp "${TMPDIR:-/tmp}/apt-get.XXXXXX")
  # shellcheck disable=SC2086  # one word per package
  { "${sudo[@]}" apt-get update -qq &&
    "${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends $missing; } \
    >"$log" 2>&1 || status=$?
  if [ "$status" -ne 0 ]; then
    cat "$log" >&2
    echo "apt-get could not install: $missing" >&2
  fi
  rm -f "$log"
  return "$status"
}
