#!/usr/bin/env bash
# wine_session.sh start|stop PREFIX  prepares a new Wine prefix and keeps its server running for a
# whole test run (so that no program pays for starting it), or ends that server and removes the prefix.
# WINE names the wine loader; its folder holds wineserver.
set -euo pipefail
action=$1
export WINEPREFIX=$2
export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml="  # no offer to install .NET or a browser engine
wine=${WINE:?WINE must name the wine loader}
wineserver=$(dirname "$wine")/wineserver
[ -x "$wineserver" ] || wineserver=$(command -v wineserver)

case "$action" in
  start)
    if [ -n "${COURSE_BIN_DIR:-}" ] && ! ls "$COURSE_BIN_DIR"/*.exe >/dev/null 2>&1; then
      echo "no Windows programs in $COURSE_BIN_DIR: build them first (cmake --preset windows && cmake --build --preset windows)" >&2
      exit 1
    fi
    "$wineserver" -k >/dev/null 2>&1 || true
    rm -rf "$WINEPREFIX"
    # Newer Wine complains on standard error when this folder is missing (as in CI and chroots).
    [ -z "${XDG_RUNTIME_DIR:-}" ] || mkdir -p -m 700 "$XDG_RUNTIME_DIR"
    mkdir -p "$WINEPREFIX"
    # Nothing started here may keep the test's output open: ctest would wait for it.
    "$wineserver" -p </dev/null >/dev/null 2>&1
    "$wine" wineboot -i </dev/null >/dev/null 2>&1
    [ -d "$WINEPREFIX/drive_c" ] || { echo "wineboot made no drive_c in $WINEPREFIX" >&2; exit 1; }
    # The server keeps the registry in memory and writes it to the prefix's files now and then:
    # ended once and started again, it leaves the prefix complete on disk (the hub tests copy it,
    # see tests/hub/own_wine.h).
    "$wineserver" -k >/dev/null 2>&1 || true
    "$wineserver" -w >/dev/null 2>&1 || true
    "$wineserver" -p </dev/null >/dev/null 2>&1
    # The first Windows program of a server starts Wine's own services (services.exe, winedevice,
    # plugplay, rpcss, ...), which inherit that program's standard handles and live as long as the
    # server: started by a test, they would hold its output open and ctest would wait for them to
    # its time-out. Started here, they hold nothing of a test's.
    "$wine" wineboot </dev/null >/dev/null 2>&1
    ;;
  stop)
    "$wineserver" -k >/dev/null 2>&1 || true
    rm -rf "$WINEPREFIX"
    ;;
  *)
    echo "usage: $0 start|stop PREFIX" >&2
    exit 2
    ;;
esac
