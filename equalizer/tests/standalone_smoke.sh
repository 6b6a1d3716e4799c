#!/usr/bin/env bash
# Starts the standalone program under a private X server, waits until its window "Mornell" is
# mapped, asks it to quit and checks that it ended cleanly: exit status 0 and no framework
# assertion on stderr. SIGINT is the quit request: the framework turns it into the application's
# own quit (the same path as the window's close button); SIGTERM would just kill the process.
set -uo pipefail

program=$1
source "$(dirname "$0")/peer_check.sh"
command -v xvfb-run >/dev/null 2>&1 || skip_without_peer "xvfb-run is missing"
command -v xwininfo >/dev/null 2>&1 || skip_without_peer "xwininfo (x11-utils) is missing"
[[ -x $program ]] || { echo "no program at $program"; exit 1; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# Settings and logs go to the scratch folder, not the user's.
export HOME=$work/home APPDATA=$work/appdata LOCALAPPDATA=$work/localappdata
mkdir -p "$HOME"

cat >"$work/inside.sh" <<'INSIDE'
program=$1 work=$2
"$program" >"$work/stdout" 2>"$work/stderr" &
pid=$!

shown=0
for _ in $(seq 1 100); do
  if xwininfo -root -tree 2>/dev/null | grep -q '"Mornell"'; then shown=1; break; fi
  kill -0 "$pid" 2>/dev/null || break
  sleep 0.1
done
[[ $shown == 1 ]] || echo "the window did not appear within 10 s"
# Let the window settle (first paint, the audio device attempt) before quitting.
sleep 1
kill -INT "$pid" 2>/dev/null

for _ in $(seq 1 100); do
  kill -0 "$pid" 2>/dev/null || break
  sleep 0.1
done
if kill -0 "$pid" 2>/dev/null; then
  echo "the program did not quit within 10 s"
  kill -KILL "$pid"
  wait "$pid"
  exit 1
fi
wait "$pid"
status=$?
[[ $shown == 1 ]] || exit 1
exit "$status"
INSIDE

# xvfb-run -a can pick the same display twice when started in parallel: one X server at a time.
flock "${TMPDIR:-/tmp}/mornell-xvfb-$(id -u).lock" \
  xvfb-run -a -s "-screen 0 1280x1024x24 -nolisten tcp" bash "$work/inside.sh" "$program" "$work"
status=$?

echo "exit status: $status"
if grep -q "JUCE Assertion" "$work/stderr"; then
  echo "framework assertions:"
  grep "JUCE Assertion" "$work/stderr"
  exit 1
fi
if [[ $status != 0 ]]; then
  echo "--- stderr ---"
  cat "$work/stderr"
  exit 1
fi
echo "started, showed its window and quit cleanly"
