#!/usr/bin/env bash
# The desktop program started on a damaged settings file, under a private X server: the file is
# set aside as "Mornell.settings.damaged" with its bytes, the window appears, the start is logged
# once, and the program quits cleanly. Two files that kept the framework's XML reader busy for ever:
# a processing instruction inside an element followed by a stray character.
# Also: the running program ignores SIGPIPE, so a peer gone in the middle of a send cannot end it.
#   damaged_settings_start.sh PROGRAM
set -uo pipefail
program=$1
source "$(dirname "$0")/peer_check.sh"
command -v Xvfb >/dev/null 2>&1 || skip_without_peer "Xvfb is missing"
command -v xwininfo >/dev/null 2>&1 || skip_without_peer "xwininfo (x11-utils) is missing"
[[ -f $program ]] || { echo "no program at $program"; exit 1; }
source "$(dirname "$0")/program_scope.sh"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/files"
printf '<?xml version="1.0" encoding="UTF-8"?>\n<PROPERTIES>b<??>/' >"$work/files/pi-and-stray"
printf '<?xml version="1.0" encoding="UTF-8"?>\n\n<PROPERTIES>\n  <VALUE name="closeAction" val="quit"/><?x?>/\n  <VALUE name="channelBufferMs" val="80"/>\n</PROPERTIES>\n' >"$work/files/pi-between-values"

cat >"$work/inside.sh" <<'INSIDE'
program=$1 work=$2 name=$3
settings=$APPDATA/Mornell/Mornell.settings
mkdir -p "$APPDATA/Mornell"
cp "$work/files/$name" "$settings"
"$program" >"$work/stdout.$name" 2>"$work/stderr.$name" &
pid=$!
status=0
shown=0
for _ in $(seq 1 300); do
  if xwininfo -root -tree 2>/dev/null | grep '"Mornell"' \
       | awk '{ split($0, a, /\) +/); split(a[2], g, /[x+]/); if (g[1] >= 100 && g[2] >= 100) found = 1 } END { exit !found }'; then
    shown=1; break
  fi
  kill -0 "$pid" 2>/dev/null || break
  sleep 0.1
done
[[ $shown == 1 ]] || { echo "$name: the window did not appear within 30 s"; status=1; }
if cmp -s "$work/files/$name" "$settings.damaged"; then
  echo "$name: set aside with its bytes"
else
  echo "$name: not set aside as Mornell.settings.damaged"; status=1
fi
ignored=$(awk '/^SigIgn:/ { print $2 }' "/proc/$pid/status" 2>/dev/null)
if [[ -n $ignored ]] && (( (16#$ignored >> 12) & 1 )); then
  echo "$name: SIGPIPE ignored"
else
  echo "$name: SIGPIPE not ignored (SigIgn $ignored)"; status=1
fi
kill -INT "$pid" 2>/dev/null
for _ in $(seq 1 100); do
  kill -0 "$pid" 2>/dev/null || break
  sleep 0.1
done
if kill -0 "$pid" 2>/dev/null; then
  echo "$name: the program did not quit within 10 s"; kill -KILL "$pid"; status=1
fi
wait "$pid"
code=$?
echo "$name: exit status $code"
[[ $code == 0 ]] || status=1
exit $status
INSIDE

status=0
for name in pi-and-stray pi-between-values; do
  scope_program "$work/scope-$name" || exit 1
  flock "${TMPDIR:-/tmp}/mornell-xvfb-$(id -u).lock" "$(dirname "$0")/private_display.sh" 1280x1024 bash "$work/inside.sh" "$program" "$work" "$name" || status=1
  lines=$(grep -rs -c 'Mornell.settings.damaged' "$work/scope-$name" "$(dirname "$program")/logs" | awk -F: '{ n += $NF } END { print n + 0 }')
  echo "$name: $lines log line(s) on the file set aside"
  [[ $lines -ge 1 ]] || status=1
  if grep -q "JUCE Assertion" "$work/stderr.$name"; then
    echo "$name: framework assertions:"; grep "JUCE Assertion" "$work/stderr.$name"; status=1
  fi
done
[[ $status == 0 ]] && echo "both damaged files were set aside, the window appeared and the program quit cleanly"
exit $status
