#!/usr/bin/env bash
# Runs COMMAND on an X server of its own: private_display.sh WIDTHxHEIGHT COMMAND...
# The server takes the first free display number from 99 on, and a number another server holds
# makes it exit at once, so the next is tried: X servers other programs of the machine start at
# the same time never share ours (xvfb-run -a looked for a free number first and started the
# server after, so a server started in between left the check on the other's display). Numbers
# below 99 stay free for the machine's own displays. Exits with COMMAND's status; 1 when no server
# started.
set -uo pipefail
size=$1
shift
dir=$(mktemp -d)
server=
for ((number = 99; number < 199; number++)); do
  : >"$dir/display"
  Xvfb ":$number" -displayfd 3 -screen 0 "${size}x24" -nolisten tcp -noreset 3>"$dir/display" 2>"$dir/xvfb.log" &
  server=$!
  # Ready when it writes its number; gone at once when the number is taken.
  for _ in $(seq 300); do
    [[ -s $dir/display ]] && break
    kill -0 "$server" 2>/dev/null || break
    sleep 0.1
  done
  [[ -s $dir/display ]] && break
  kill "$server" 2>/dev/null
  wait "$server" 2>/dev/null
  server=
done
if [[ -z $server ]]; then
  cat "$dir/xvfb.log" >&2
  echo "Xvfb did not start" >&2
  rm -rf "$dir"
  exit 1
fi
DISPLAY=:$number
export DISPLAY
"$@"
status=$?
kill "$server" 2>/dev/null
wait "$server" 2>/dev/null
rm -rf "$dir"
exit $status
