#!/bin/sh
# The Wine prefix shared by the Windows test programs.
#   wine-prefix.sh start PREFIX   creates the prefix when missing and starts
#                                 its persistent wineserver
#   wine-prefix.sh stop PREFIX    stops that wineserver (and what runs in it)
set -eu
action=$1
WINEPREFIX=$2
export WINEPREFIX WINEDEBUG=-all WINEDLLOVERRIDES=mscoree,mshtml=
unset DISPLAY
case $action in
  start)
    mkdir -p "$WINEPREFIX"
    # A server left over from an interrupted run is stopped first; the new one
    # is detached from our output (CTest waits for whoever holds its pipes).
    wineserver -k >/dev/null 2>&1 || true
    wineserver -w >/dev/null 2>&1 || true
    wineserver -p </dev/null >/dev/null 2>&1
    # The first program in a new prefix sets it up (tens of seconds); do it
    # here once instead of inside the first test's time-out.
    wine cmd /c exit >/dev/null 2>&1 </dev/null
    ;;
  stop)
    wineserver -k 2>/dev/null || true
    wineserver -w 2>/dev/null || true
    ;;
  *)
    echo "usage: $0 start|stop PREFIX" >&2
    exit 2
    ;;
esac
