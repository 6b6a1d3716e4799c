#!/usr/bin/env bash
# Starts the standalone program under a private X server, waits until its window "Mornell" is
# mapped, asks it to quit and checks that it ended cleanly: exit status 0 and no framework
# assertion on stderr.
#   standalone_smoke.sh PROGRAM                    the Linux build: SIGINT is the quit request (the
#                                                  framework turns it into the application's quit as
#                                                  the system asks for it); SIGTERM would just kill
#                                                  the process
#   standalone_smoke.sh --wine WITH_WINE PROGRAM CLOSE_WINDOW
#                                                  the Windows build under Wine (WITH_WINE is
#                                                  cmake/windows/with_wine.sh): CLOSE_WINDOW sends
#                                                  the window the close message of the taskbar
set -uo pipefail

wine=
if [[ ${1:-} == --wine ]]; then
  wine=$2
  shift 2
fi
program=$1
close_window=${2:-}
source "$(dirname "$0")/peer_check.sh"
command -v Xvfb >/dev/null 2>&1 || skip_without_peer "Xvfb is missing"
command -v xwininfo >/dev/null 2>&1 || skip_without_peer "xwininfo (x11-utils) is missing"
[[ -f $program ]] || { echo "no program at $program"; exit 1; }
source "$(dirname "$0")/program_scope.sh"
if [[ -n $wine ]]; then
  "$wine" --boot || exit $?
  # The window is closed from outside, as the taskbar does. The prefix's settings answer the close
  # question as a user who ticked "记住我的选择" with "直接退出" did, so the close quits at once.
  appdata=$("$wine" reg query 'HKCU\Software\Microsoft\Windows\CurrentVersion\Explorer\Shell Folders' /v AppData 2>/dev/null |
    tr -d '\r' | sed -n 's/^ *AppData *REG_SZ *//p')
  appdata=$([[ -n $appdata ]] && "$wine" winepath -u "$appdata" 2>/dev/null | tr -d '\r')
  [[ -n $appdata ]] || { echo "the wine prefix names no application-data folder"; exit 1; }
  seed_close_action "$appdata/Mornell/Mornell.settings" quit || exit 1
  # A crash report left in the prefix by an earlier run would open the start with its box.
  rm -f "$appdata/Mornell/logs/Mornell-crash.log"
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# Settings, logs and the instance lock in the scratch folder, not the user's.
scope_program "$work"

cat >"$work/inside.sh" <<'INSIDE'
program=$1 work=$2 wine=$3 close_window=$4
if [[ -n $wine ]]; then
  "$wine" --stop-server
  "$wine" "$program" >"$work/stdout" 2>"$work/stderr" &
  wait_window=600   # Wine starts its own services first
else
  "$program" >"$work/stdout" 2>"$work/stderr" &
  wait_window=100
fi
pid=$!

# The window counts once it is mapped at a real size (Wine maps a 1 x 1 window of that name first).
shown=0
for _ in $(seq 1 "$wait_window"); do
  if xwininfo -root -tree 2>/dev/null | grep '"Mornell"' \
       | awk '{ split($0, a, /\) +/); split(a[2], g, /[x+]/); if (g[1] >= 100 && g[2] >= 100) found = 1 } END { exit !found }'; then
    shown=1; break
  fi
  kill -0 "$pid" 2>/dev/null || break
  sleep 0.1
done
[[ $shown == 1 ]] || echo "the window did not appear within $((wait_window / 10)) s"
# Let the window settle (first paint, the audio device attempt) before quitting.
sleep 1
if [[ -n $wine ]]; then
  "$wine" "$close_window" Mornell
else
  kill -INT "$pid" 2>/dev/null
fi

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

flock "${TMPDIR:-/tmp}/mornell-xvfb-$(id -u).lock" "$(dirname "$0")/private_display.sh" 1280x1024 bash "$work/inside.sh" "$program" "$work" "$wine" "$close_window"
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
# The Linux program keeps its settings under the roaming application-data folder, where every
# other file of the program lives (Wine has its own folders inside its prefix).
if [[ -z $wine ]]; then
  settings=$APPDATA/Mornell/Mornell.settings
  if ! grep -q 'name="audioSetup"' "$settings" 2>/dev/null; then
    echo "no settings file with the audio setup at $settings"
    exit 1
  fi
fi
echo "started, showed its window and quit cleanly"
