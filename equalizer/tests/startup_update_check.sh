#!/usr/bin/env bash
# The desktop program's automatic update check, on a private X server: 5 s after the start it asks
# the site its settings name ("vendorSite", here a local version server publishing 9.9.9) and offers
# the newer version in the box "发现新版本"; quitting with the box open is clean, the settings keep
# the version as offered, and the next start asks again but offers nothing.
#   startup_update_check.sh PROGRAM VERSION_SERVER [SCREENSHOT.png]
set -uo pipefail
program=$1
server=$2
shot=${3:-}
source "$(dirname "$0")/peer_check.sh"
command -v Xvfb >/dev/null 2>&1 || skip_without_peer "Xvfb is missing"
command -v xdotool >/dev/null 2>&1 || skip_without_peer "xdotool is missing"
command -v python3 >/dev/null 2>&1 || skip_without_peer "python3 is missing"
[[ -z $shot ]] || command -v import >/dev/null 2>&1 || skip_without_peer "import (imagemagick) is missing"
[[ -f $program ]] || { echo "no program at $program"; exit 1; }

work=$(mktemp -d)
server_pid='' site=''
cleanup() {
  [[ -n $server_pid ]] && kill "$server_pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
source "$(dirname "$0")/program_scope.sh"
scope_program "$work/scope" || exit 1
mkdir -p "$APPDATA/Mornell" "$work/site/mornell"
unset http_proxy

printf '9.9.9\n' >"$work/site/mornell/version.txt"
start_version_server "$server" "$work/site"
cat >"$APPDATA/Mornell/Mornell.settings" <<SETTINGS
<?xml version="1.0" encoding="UTF-8"?>

<PROPERTIES>
  <VALUE name="vendorSite" val="$site"/>
</PROPERTIES>
SETTINGS

cat >"$work/inside.sh" <<'INSIDE'
program=$1 work=$2 shot=$3
requests() { local n; n=$(grep -c '^/mornell/version.txt no-cache$' "$work/site/requests.log" 2>/dev/null) || true; echo "${n:-0}"; }
offer_shown() { xdotool search --onlyvisible --name "发现新版本" >/dev/null 2>&1; }
status=0
for run in 1 2; do
  before=$(requests)
  started=$(date +%s.%N)
  "$program" >"$work/stdout.$run" 2>"$work/stderr.$run" &
  pid=$!
  asked=
  for _ in $(seq 1 200); do
    if (($(requests) > before)); then asked=$(date +%s.%N); break; fi
    sleep 0.1
  done
  if [[ -z $asked ]]; then
    echo "run $run: no request for the version file within 20 s"; status=1
  else
    after=$(python3 -c "print(f'{$asked - $started:.1f}')")
    echo "run $run: the version file was asked for $after s after the start"
    python3 -c "import sys; sys.exit(0 if $asked - $started >= 4.5 else 1)" || { echo "run $run: asked before the 5 s delay"; status=1; }
  fi
  shown=0
  for _ in $(seq 1 50); do
    if offer_shown; then shown=1; break; fi
    sleep 0.1
  done
  echo "run $run: offer shown: $shown"
  if [[ $run == 1 ]]; then
    [[ $shown == 1 ]] || { echo "run 1: the offer did not show"; status=1; }
    [[ -n $shot && $shown == 1 ]] && sleep 0.5 && import -window root "$shot"
  else
    [[ $shown == 0 ]] || { echo "run 2: the same version was offered again"; status=1; }
  fi
  kill -INT "$pid" 2>/dev/null
  for _ in $(seq 1 100); do
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  if kill -0 "$pid" 2>/dev/null; then
    echo "run $run: the program did not quit within 10 s"; kill -KILL "$pid"; status=1
  fi
  wait "$pid"
  code=$?
  echo "run $run: exit status $code"
  [[ $code == 0 ]] || status=1
  if grep -q "JUCE Assertion" "$work/stderr.$run"; then
    echo "run $run: framework assertions:"; grep "JUCE Assertion" "$work/stderr.$run"; status=1
  fi
  grep -q 'name="promptedUpdateVersion" val="9.9.9"' "$APPDATA/Mornell/Mornell.settings" \
    || { echo "run $run: the settings do not keep 9.9.9 as offered"; status=1; }
done
exit $status
INSIDE

flock "${TMPDIR:-/tmp}/mornell-xvfb-$(id -u).lock" "$(dirname "$0")/private_display.sh" 1280x1024 bash "$work/inside.sh" "$program" "$work" "$shot"
status=$?
if [[ $status != 0 ]]; then
  echo "--- stderr of the first run ---"
  cat "$work/stderr.1" 2>/dev/null
fi
[[ $status == 0 ]] && echo "the automatic check asked after 5 s, offered 9.9.9 once and the program quit cleanly"
exit "$status"
