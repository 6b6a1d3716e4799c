#!/usr/bin/env bash
# The Windows builds under Wine: Capscope.exe runs and ends cleanly; Lunthe.exe serves its cables
# to Debian's USB/IP client, a second engine of the same name gives way (the real named mutex),
# and "quit" ends it with exit code 0.
#   wine_check.sh LUNTHE_EXE CAPSCOPE_EXE
# Runs in $MORNELL_WINEPREFIX (made when missing), else in a prefix of its own that it removes.
# Exits 77 (skipped) where Wine cannot start, except under CI=true.
set -uo pipefail
lunthe=$1
capscope=$2

unavailable() {
  if [[ ${CI:-} == true ]]; then
    echo "$1: failed (CI needs it)"
    exit 1
  fi
  echo "$1: skipped"
  exit 77
}
command -v wine >/dev/null 2>&1 || unavailable "wine is missing"
usbip=$(command -v usbip || echo /usr/sbin/usbip)
[[ -x $usbip ]] || unavailable "Debian's usbip is missing"

work=$(mktemp -d)
engine_pid=
cleanup() {
  [[ -n $engine_pid ]] && kill "$engine_pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

export WINEPREFIX=${MORNELL_WINEPREFIX:-$work/prefix}
export WINEDEBUG=-all WINEDLLOVERRIDES="mscoree=;mshtml="
if [[ ! -f $WINEPREFIX/system.reg ]]; then
  mkdir -p "$WINEPREFIX"
  wineboot --init >"$work/boot.log" 2>&1 || unavailable "wineboot failed"
  wineserver --wait
  [[ -f $WINEPREFIX/system.reg ]] || unavailable "wine could not create its prefix"
fi

failures=0
check() {
  if eval "$2"; then echo "ok    $1"; else echo "FAIL  $1"; failures=$((failures + 1)); fi
}

# Capscope: a listing, or the line for no endpoints (Wine may have no sound card); no crash.
timeout 60 wine "$capscope" >"$work/capscope.out" 2>/dev/null
code=$?
echo "Capscope.exe: exit $code, $(head -c 200 "$work/capscope.out" | tr -d '\r' | head -3)"
check "Capscope.exe exits 0, or 2 with no endpoint" \
  '[[ $code == 0 ]] || { [[ $code == 2 ]] && grep -q "no endpoint matched filter" "$work/capscope.out"; }'

# Ports the system picks; the engine logs them once both listen.
name="wine-check-$$"
wine "$lunthe" -name "$name" -cables 2 -listen "127.0.0.1:0" >"$work/lunthe.out" 2>&1 &
engine_pid=$!
port= control=
for _ in $(seq 1 300); do
  read -r port control < <(tr -d '\r' <"$work/lunthe.out" |
    sed -n 's/.*listening on system-chosen ports: USB\/IP \([0-9]*\), control \([0-9]*\).*/\1 \2/p' | head -n 1) || true
  [[ -n $port ]] && break
  kill -0 "$engine_pid" 2>/dev/null || break
  sleep 0.2
done
check "Lunthe.exe logs the ports the system gave it" '[[ -n $port && -n $control ]]'

listed=
for _ in $(seq 1 150); do
  if "$usbip" --tcp-port "$port" list -r 127.0.0.1 >"$work/list.out" 2>&1 && grep -q '1-2:' "$work/list.out"; then
    listed=yes
    break
  fi
  sleep 0.2
done
cat "$work/list.out"
check "usbip list -r shows both cables of Lunthe.exe" '[[ -n $listed ]] && grep -q "1-1:.*(1209:ca01)" "$work/list.out"'

timeout 60 wine "$lunthe" -name "$name" -cables 2 -listen "127.0.0.1:0" >"$work/duplicate.out" 2>&1
code=$?
check "a second Lunthe.exe of the same name exits 0 (got $code)" '[[ $code == 0 ]]'
check "the duplicate says why" 'grep -q "is already running; exiting" "$work/duplicate.out"'

reply=$(python3 -c "
import socket, sys
s = socket.create_connection(('127.0.0.1', ${control:-1}), timeout=10)
s.sendall(b'quit\n'); sys.stdout.write(s.recv(100).decode())")
check "quit answers ok quitting" '[[ $reply == "ok quitting" ]]'
code=
for _ in $(seq 1 100); do
  if ! kill -0 "$engine_pid" 2>/dev/null; then
    wait "$engine_pid"
    code=$?
    break
  fi
  sleep 0.1
done
engine_pid=
check "Lunthe.exe ends with exit code 0 (got ${code:-still running})" '[[ $code == 0 ]]'
check "its log ends the run with shutting down" 'grep -q "shutting down" "$work/lunthe.out"'
if ((failures)); then
  echo "---- Lunthe.exe output ----"
  tr -d '\r' <"$work/lunthe.out" | tail -40
fi
echo "$failures failures"
((failures == 0))
