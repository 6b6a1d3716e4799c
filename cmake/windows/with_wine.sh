#!/usr/bin/env bash
# Runs a program of the Windows build under Wine, in the build's own prefix ($MORNELL_WINEPREFIX),
# with the framework's assertions (written with OutputDebugString) on stderr.
#   with_wine.sh --boot            creates the prefix (once; later runs find it) for X servers
#                                  without a window manager
#   with_wine.sh --stop-server     ends the prefix's server and every program still running in it
#   with_wine.sh PROGRAM ARGS...   runs PROGRAM (a Windows .exe or one of Wine's own programs)
# Exits 77 (skipped) where Wine cannot start, except in CI, where that is a failure: a lost install
# step must not turn the Windows checks off silently.
set -uo pipefail

unavailable() {
  if [[ ${CI:-} == true ]]; then
    echo "$1: failed (CI needs it)"
    exit 1
  fi
  echo "$1: skipped"
  exit 77
}
command -v wine >/dev/null 2>&1 || unavailable "wine is missing"
[[ -n ${MORNELL_WINEPREFIX:-} ]] || { echo "MORNELL_WINEPREFIX is not set"; exit 1; }

export WINEPREFIX=$MORNELL_WINEPREFIX
# warn+seh carries OutputDebugString; no Mono or Gecko installer prompts (there is no network).
export WINEDEBUG=${WINEDEBUG:--all,warn+seh} WINEDLLOVERRIDES="mscoree=;mshtml="

# The checks run their windows on X servers without a window manager (xvfb-run). Wine's X driver
# waits up to 2 s for a window manager's acknowledgement each time it hides a managed window, so
# quitting a program with five top-level windows (the main window and its four shadow windows)
# took 10 s there; unmanaged windows are mapped and unmapped at once.
without_window_manager() {
  awk '/^\[/ { section = ($0 ~ /^\[Software\\\\Wine\\\\X11 Driver\]/) }
       section && $0 == "\"Managed\"=\"N\"" { found = 1 } END { exit !found }' "$WINEPREFIX/user.reg" 2>/dev/null && return 0
  WINEDEBUG=-all wine reg add 'HKCU\Software\Wine\X11 Driver' /v Managed /t REG_SZ /d N /f >/dev/null || return 1
  # The server writes the registry to the prefix when it ends.
  wineserver -k 2>/dev/null
  wineserver -w 2>/dev/null
}

if [[ ${1:-} == --boot ]]; then
  if [[ -f $WINEPREFIX/system.reg ]]; then
    without_window_manager || unavailable "wine could not change its prefix"
    echo "wine prefix ready: $WINEPREFIX"
    exit 0
  fi
  mkdir -p "$WINEPREFIX"
  WINEDEBUG=-all wineboot --init >"$WINEPREFIX.boot.log" 2>&1 || { cat "$WINEPREFIX.boot.log"; unavailable "wineboot failed"; }
  wineserver --wait
  [[ -f $WINEPREFIX/system.reg ]] || { cat "$WINEPREFIX.boot.log"; unavailable "wine could not create its prefix"; }
  without_window_manager || unavailable "wine could not change its prefix"
  echo "wine prefix created: $WINEPREFIX"
  exit 0
fi
if [[ ${1:-} == --stop-server ]]; then
  # Ends the prefix's server and what still runs in it: a server left from an earlier run keeps
  # the X display that run had, and a window program started under another display then fails.
  wineserver -k 2>/dev/null
  wineserver -w 2>/dev/null
  exit 0
fi
exec wine "$@"
